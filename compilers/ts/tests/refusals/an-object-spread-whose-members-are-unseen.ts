// An object spread whose members are unseen: refused, and each way out it proposes compiles.
// refused: 5:15: "the members of `o` cannot be listed: the engine copies a member only by a name the compiler can see; list them in its type (`{ id: string; total: number }`), or write the members out (`{ id: o.id, total: o.total }`)"

export default async function main(o) {
  return { ...o, done: true };
}