// A method the subset lacks: refused, and the way out it proposes compiles.
// refused: 5:12: "method calls are not supported (`.frobnicate(…)`): use a loop, or compute it in an effect of the entry function"

export default async function main(a) {
  return a.frobnicate();
}