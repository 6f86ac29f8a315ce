// Text indexed: refused, and the way out it proposes compiles.
// refused: 5:10: "text cannot be indexed here: the engine has no string operations but `+`, `===` and template literals; compute it in an effect of the entry function, where strings have their methods"

export default async function main(s: string) {
  return s[0];
}