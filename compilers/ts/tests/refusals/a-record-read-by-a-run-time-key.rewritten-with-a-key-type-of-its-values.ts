// A record read by a run-time key, rewritten with a key type of its values as the refusal proposes.
// compiles

export default async function main(a: { rates: Record<string, number>; cur: 'eu' | 'us' }) {
  return a.rates[a.cur] * 2;
}