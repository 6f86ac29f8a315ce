// `at` by a text index: refused, and the way out it proposes compiles.
// refused: 5:15: "`.at` computes with numbers only, and `i` is text, which the engine cannot read as a number: make it a number before it is sent, or in an effect of the entry function (`Number(s)` there)"

export default async function main(a: number[], i: string) {
  return a.at(i);
}