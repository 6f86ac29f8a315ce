// `for … of` over text: refused, and the way out it proposes compiles.
// refused: 6:20: "`for … of` over text walks its characters, which the engine cannot: compute it in an effect of the entry function"

export default async function main(s: string) {
  let n = 0;
  for (const ch of s) n++;
  return n;
}