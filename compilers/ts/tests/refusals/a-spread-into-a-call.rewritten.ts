// A spread into a call, rewritten as the refusal proposes.
// compiles

function add(a, b) {
  return a + b;
}
export default async function main(l) {
  return add(l[0], l[1]);
}