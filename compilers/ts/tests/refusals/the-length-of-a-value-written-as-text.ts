// The length of a value written as text: refused, and the way out it proposes compiles.
// refused: 5:20: "strings have no `.length` in the engine: compute it in an effect of the entry function, where strings have their methods"

export default async function main(a) {
  return String(a).length;
}