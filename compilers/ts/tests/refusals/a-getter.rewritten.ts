// A getter, rewritten as the refusal proposes.
// compiles

export default async function main(o: { a: number }) {
  return { ...o, b: 1 };
}