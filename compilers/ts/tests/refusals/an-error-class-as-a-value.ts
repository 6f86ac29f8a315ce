// An error class as a value: refused, and the way out it proposes compiles.
// refused: 6:13: "`Late` is an error class: throw one with `throw new Late(…)`"

class Late extends Error {}
export default async function main() {
  const e = Late;
  return 1;
}