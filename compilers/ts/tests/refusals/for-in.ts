// `for … in`: refused, and the way out it proposes compiles.
// refused: 6:3: "`for … in` is not supported: the engine cannot list an object's keys; loop over the names written out, as in `for (const k of ['a', 'b'])`, and read `o[k]`"

export default async function main(o) {
  let t = 0;
  for (const k in o) t += o[k];
  return t;
}