// A class: refused, and the way out it proposes compiles.
// refused: 4:1: "classes are not supported: use object literals and functions (an error class extends `Error`)"

class A {}
export default async function main() {}