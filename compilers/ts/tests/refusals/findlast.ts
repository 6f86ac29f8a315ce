// `findLast`: refused, and the way out it proposes compiles.
// refused: 5:18: "`.findLast(…)` is not available in programs: use a `for … of` loop, or compute it in an effect of the entry function"

export default async function main(a) {
  return a.items.findLast((x) => x);
}