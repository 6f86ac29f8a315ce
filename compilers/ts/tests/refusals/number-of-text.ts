// `Number(…)` of text: refused, and the way out it proposes compiles.
// refused: 5:17: "`Number(…)` of text is not available: the engine cannot read a number from a string; parse it in an effect of the entry function"

export default async function main(a) {
  return Number(`${a}`);
}