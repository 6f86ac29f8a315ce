// A record read by a run-time key, rewritten with its names in its type as the refusal proposes.
// compiles

export default async function main(a: { rates: { eu: number; us: number }; cur: string }) {
  return a.rates[a.cur] * 2;
}