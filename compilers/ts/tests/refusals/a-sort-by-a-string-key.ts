// A sort by a string key: refused, and each way out it proposes compiles.
// refused: 5:17: "sorting by a string key is not supported: `<` and `>` compare numbers only; sort by a number, or sort in an effect of the entry function"

export default async function main(a) {
  return a.sort((x, y) => x.name.localeCompare(y.name));
}