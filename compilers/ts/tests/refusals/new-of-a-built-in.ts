// `new` of a built-in: refused, and the way out it proposes compiles.
// refused: 5:10: "`new` is not supported: build values with object and array literals; compute built-in objects (dates, maps) in an effect of the entry function"

export default async function main(a) {
  return new Map();
}