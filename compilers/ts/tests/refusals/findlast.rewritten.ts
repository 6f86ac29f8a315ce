// `findLast`, rewritten as the refusal proposes.
// compiles

export default async function main(a) {
  let last;
  for (const x of a.items) if (x) last = x;
  return last;
}