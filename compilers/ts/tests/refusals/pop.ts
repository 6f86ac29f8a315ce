// `pop`: refused, and the way out it proposes compiles.
// refused: 5:12: "`.pop(…)` is not available in programs: arrays only grow, with `push`: make the array you need with `slice` (`list.slice(1)`, `list.slice(0, -1)`) or a loop"

export default async function main(a) {
  return a.pop();
}