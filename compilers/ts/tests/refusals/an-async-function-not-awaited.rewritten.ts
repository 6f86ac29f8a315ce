// An async function not awaited, rewritten as the refusal proposes.
// compiles

async function f() {
  return 1;
}
export default async function main() {
  return (await f()) + 1;
}