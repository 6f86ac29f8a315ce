// `toPrecision`, rewritten as a template literal as the refusal proposes.
// compiles

export default async function main(a) {
  return `${a.total}`;
}