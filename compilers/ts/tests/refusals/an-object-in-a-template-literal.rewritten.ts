// An object in a template literal, rewritten as the refusal proposes.
// compiles

export default async function main(o: { id: string }) {
  return `order ${o.id}`;
}