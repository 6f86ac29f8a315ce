// `flatMap`: refused, and each way out it proposes compiles.
// refused: 5:12: "`.flatMap(…)` is not available in programs: use a `for … of` loop, or compute it in an effect of the entry function"

export default async function main(a) {
  return a.flatMap((x) => x);
}