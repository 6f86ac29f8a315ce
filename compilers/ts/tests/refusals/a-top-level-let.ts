// A top-level `let`: refused, and the way out it proposes compiles.
// refused: 4:1: "only imports, functions (declared, or held by a `const`), error classes, types and constants of plain values may stand at the top level"

let counter = 0;
export default async function main() {}