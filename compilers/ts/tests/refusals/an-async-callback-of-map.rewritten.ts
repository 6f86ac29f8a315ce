// An async callback of `map`, rewritten as the refusal proposes.
// compiles

export default async function main(a) {
  return a.map((x) => x);
}