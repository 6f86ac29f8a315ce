// A record given a member by a run-time key, rewritten with a key type of its values as the refusal proposes.
// compiles

type Row = { state: 'open' | 'closed' };
export default async function main(rows: Row[]) {
  const counts: Record<string, number> = {};
  for (const r of rows) counts[r.state] = (counts[r.state] ?? 0) + 1;
  return counts;
}