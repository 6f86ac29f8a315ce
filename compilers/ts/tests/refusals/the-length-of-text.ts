// The length of text: refused, and the way out it proposes compiles.
// refused: 6:12: "strings have no `.length` in the engine: compute it in an effect of the entry function, where strings have their methods"

export default async function main(a) {
  const s = 'id-' + a;
  return s.length;
}