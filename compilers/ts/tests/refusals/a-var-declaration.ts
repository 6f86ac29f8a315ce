// A `var` declaration: refused, and the way out it proposes compiles.
// refused: 5:3: "`var` is not supported: use `let` or `const`"

export default async function main() {
  var x = 1;
  return x;
}