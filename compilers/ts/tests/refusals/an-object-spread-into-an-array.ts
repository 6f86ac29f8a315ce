// An object spread into an array: refused.
// refused: 5:14: "only an array spreads into an array, and `o` is an object"

export default async function main(o: { a: number }) {
  return [...o];
}