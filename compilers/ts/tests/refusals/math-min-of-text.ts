// `Math.min` of text: refused, and the way out it proposes compiles.
// refused: 6:19: "`Math.min` compares numbers only, not text: find the least text in an effect of the entry function"
// refused: 6:24: "`Math.min` compares numbers only, not text: find the least text in an effect of the entry function"

export default async function main(a: string) {
  return Math.min('a', a);
}