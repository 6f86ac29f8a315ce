// An increment inside an expression, rewritten as the refusal proposes.
// compiles

export default async function main() {
  let i = 0;
  const j = i;
  i++;
  return j;
}