// A member read by a run-time key, rewritten with a key type of its values as the refusal proposes.
// compiles

export default async function main(a: { n: 1 | 2; 'item-1': string; 'item-2': string }) {
  const key: 'item-1' | 'item-2' = `item-${a.n}`;
  return a[key];
}