// An entry that is not async, rewritten as the refusal proposes.
// compiles

export default async function main() {}