// `for … of` over an object: refused, and the way out it proposes compiles.
// refused: 6:19: "`for … of` walks arrays, and `o` is an object: loop over its names written out (`for (const k of ['a', 'b'])`) and read `o[k]`"

export default async function main(o: { a: number; b: number }) {
  let total = 0;
  for (const v of o) total += v;
  return total;
}