// A sort without a comparison function: refused, and the way out it proposes compiles.
// refused: 5:10: "`.sort()` without a comparison function orders the elements as strings, which the engine cannot compare: pass one that compares numbers, as in `.sort((a, b) => a.price - b.price)`"

export default async function main(a) {
  return a.sort();
}