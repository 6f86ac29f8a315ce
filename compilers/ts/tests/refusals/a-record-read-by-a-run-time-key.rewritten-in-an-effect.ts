// A record read by a run-time key, rewritten in an effect as the refusal proposes.
// compiles

import { effect, sleep, sleepUntil, waitForEvent, invoke } from '@norvane/sdk';
export default async function main(a: { rates: Record<string, number>; cur: string }) {
  return (await effect<number>('rate', (x) => x.rates[x.cur], a)) * 2;
}