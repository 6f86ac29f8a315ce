// `for … in`, rewritten as the refusal proposes.
// compiles

export default async function main(o) {
  let t = 0;
  for (const k of ['a', 'b']) t += o[k];
  return t;
}