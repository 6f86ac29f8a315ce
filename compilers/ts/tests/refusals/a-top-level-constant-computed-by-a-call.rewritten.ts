// A top-level constant computed by a call, rewritten as the refusal proposes.
// compiles

function limits() {
  return [1, 2].map((x) => x);
}
export default async function main() {
  return limits();
}