// Text spread: refused, and the way out it proposes compiles.
// refused: 5:14: "spreading text walks its characters, which the engine cannot: compute it in an effect of the entry function"

export default async function main(s: string) {
  return [...s];
}