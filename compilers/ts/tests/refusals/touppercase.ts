// `toUpperCase`: refused, and the way out it proposes compiles.
// refused: 5:17: "`.toUpperCase(…)` is not available in programs: the engine has no string operations but `+`, `===` and template literals; compute it in an effect of the entry function, where strings have their methods"

export default async function main(a) {
  return a.name.toUpperCase();
}