// A sort by a string key, rewritten as the refusal proposes.
// compiles

export default async function main(a) {
  return a.sort((x, y) => x.rank - y.rank);
}