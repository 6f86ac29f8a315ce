// `for … of` over an object, rewritten as the refusal proposes.
// compiles

export default async function main(o: { a: number; b: number }) {
  let total = 0;
  for (const k of ['a', 'b']) total += o[k];
  return total;
}