// An async callback of `map`: refused, and the way out it proposes compiles.
// refused: 5:16: "the function given to `.map` must not be async: its results would be promises"

export default async function main(a) {
  return a.map(async (x) => x);
}