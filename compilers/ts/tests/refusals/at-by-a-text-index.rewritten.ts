// `at` by a text index, rewritten as the refusal proposes.
// compiles

export default async function main(a: number[], i: number) {
  return a.at(i);
}