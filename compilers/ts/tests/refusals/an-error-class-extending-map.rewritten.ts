// An error class extending `Map`, rewritten as the refusal proposes.
// compiles

class Codes extends Error {}
export default async function main() {}