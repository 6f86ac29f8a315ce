// A member read by a run-time key, rewritten with its names in its type as the refusal proposes.
// compiles

export default async function main(a: { n: number; 'item-1': string; 'item-2': string }) {
  return a[`item-${a.n}`];
}