// A regular expression: refused, and the way out it proposes compiles.
// refused: 5:19: "regular expressions are not supported: the engine has no string operations but `+` and `===`; match strings in an effect of the entry function"

export default async function main(a) {
  const pattern = /^x/;
}