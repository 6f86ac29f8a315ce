// Text ordered, rewritten with equality as the refusal proposes.
// compiles

export default async function main(a: string, b: string) {
  return a === b ? a : b;
}