// `arguments`: refused, and the way out it proposes compiles.
// refused: 5:10: "`arguments` is not supported: name the parameters"

function f() {
  return arguments[0];
}
export default async function main() {
  return f(1);
}