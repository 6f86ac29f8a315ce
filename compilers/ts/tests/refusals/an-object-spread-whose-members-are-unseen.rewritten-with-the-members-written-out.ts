// An object spread whose members are unseen, rewritten with the members written out as the refusal proposes.
// compiles

export default async function main(o) {
  return { id: o.id, total: o.total, done: true };
}