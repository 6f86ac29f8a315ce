// Text ordered: refused, and each way out it proposes compiles.
// refused: 6:10: "`<` compares numbers only here, and `a` is text, which the engine cannot order: compare or sort text in an effect of the entry function, which receives what you pass it (`===` compares text anywhere)"
// refused: 6:14: "`<` compares numbers only here, and `b` is text, which the engine cannot order: compare or sort text in an effect of the entry function, which receives what you pass it (`===` compares text anywhere)"

export default async function main(a: string, b: string) {
  return a < b ? a : b;
}