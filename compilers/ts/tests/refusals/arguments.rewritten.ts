// `arguments`, rewritten as the refusal proposes.
// compiles

function f(a) {
  return a;
}
export default async function main() {
  return f(1);
}