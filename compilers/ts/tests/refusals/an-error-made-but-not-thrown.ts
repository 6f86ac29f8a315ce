// An error made but not thrown: refused, and the way out it proposes compiles.
// refused: 5:13: "`new Error(…)` may only be thrown here, as in `throw new Error(…)`: the engine keeps an error as its message"

export default async function main(a) {
  const e = new Error('no order');
}