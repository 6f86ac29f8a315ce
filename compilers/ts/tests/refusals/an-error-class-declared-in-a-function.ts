// An error class declared in a function: refused, and the way out it proposes compiles.
// refused: 5:3: "declare error classes at the top level"

export default async function main() {
  class Late extends Error {}
}