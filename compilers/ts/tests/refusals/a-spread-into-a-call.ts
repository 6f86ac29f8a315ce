// A spread into a call: refused, and the way out it proposes compiles.
// refused: 8:14: "spreading (`...`) into a call is not supported: pass the elements one by one"

function add(a, b) {
  return a + b;
}
export default async function main(l) {
  return add(...l);
}