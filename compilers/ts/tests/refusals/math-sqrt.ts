// `Math.sqrt`: refused, and the way out it proposes compiles.
// refused: 5:10: "`Math.sqrt` is not available in programs: the engine computes `Math.round`, `floor`, `ceil`, `trunc`, `abs`, `min` and `max`; compute it in an effect of the entry function"

export default async function main(a) {
  return Math.sqrt(a);
}