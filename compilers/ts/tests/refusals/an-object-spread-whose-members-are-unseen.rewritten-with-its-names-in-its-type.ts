// An object spread whose members are unseen, rewritten with its names in its type as the refusal proposes.
// compiles

export default async function main(o: { id: string; total: number }) {
  return { ...o, done: true };
}