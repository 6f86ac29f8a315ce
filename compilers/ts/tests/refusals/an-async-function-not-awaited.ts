// An async function not awaited: refused, and the way out it proposes compiles.
// refused: 8:10: "`f` is async: await its result"

async function f() {
  return 1;
}
export default async function main() {
  return f() + 1;
}