// A top-level `let`, rewritten as the refusal proposes.
// compiles

const counter = 0;
export default async function main() {}