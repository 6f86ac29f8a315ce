// A record given a member by a run-time key: refused, and each way out it proposes compiles.
// refused: 8:25: "`counts` is given a member by a key known only at run time, and the engine sets a member only by a name the compiler can see: give the key a type that lists its values (`'open' | 'closed'`), or keep `{ key, value }` entries in an array and find one with `.find((e) => e.key === key)`"
// refused: 8:44: "`counts` is read by a key known only at run time, and the engine reads a member only by a name the compiler can see: list its names in its type (`{ eu: number; us: number }`), give the key a type that lists its values (`'eu' | 'us'`), or read it in an effect of the entry function, which receives what you pass it"

type Row = { state: string };
export default async function main(rows: Row[]) {
  const counts: Record<string, number> = {};
  for (const r of rows) counts[r.state] = (counts[r.state] ?? 0) + 1;
  return counts;
}