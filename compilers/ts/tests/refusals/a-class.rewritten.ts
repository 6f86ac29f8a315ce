// A class, rewritten as the refusal proposes.
// compiles

function makeA() {
  return {};
}
export default async function main() {
  return makeA();
}