// A program without an entry: refused, and the way out it proposes compiles.
// refused: 4:1: "the program needs an entry: `export default async function name(input) { … }`"

const x = 1;
