// `flatMap`, rewritten as the refusal proposes.
// compiles

export default async function main(a) {
  const out = [];
  for (const x of a) for (const y of x) out.push(y);
  return out;
}