// `toPrecision`: refused, and each way out it proposes compiles.
// refused: 5:18: "`.toPrecision(…)` is not available in programs: format the number in an effect of the entry function, or show it whole with a template literal"

export default async function main(a) {
  return a.total.toPrecision(2);
}