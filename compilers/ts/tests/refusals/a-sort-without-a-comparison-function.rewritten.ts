// A sort without a comparison function, rewritten as the refusal proposes.
// compiles

export default async function main(a) {
  return a.sort((x, y) => x.price - y.price);
}