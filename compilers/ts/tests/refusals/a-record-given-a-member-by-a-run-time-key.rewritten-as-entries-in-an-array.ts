// A record given a member by a run-time key, rewritten as entries in an array as the refusal proposes.
// compiles

type Row = { state: string };
export default async function main(rows: Row[]) {
  const counts: { key: string; value: number }[] = [];
  for (const r of rows) {
    const e = counts.find((e) => e.key === r.state);
    if (e) e.value++;
    else counts.push({ key: r.state, value: 1 });
  }
  return counts;
}