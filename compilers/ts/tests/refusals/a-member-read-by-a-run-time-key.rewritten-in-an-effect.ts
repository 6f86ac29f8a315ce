// A member read by a run-time key, rewritten in an effect as the refusal proposes.
// compiles

import { effect, sleep, sleepUntil, waitForEvent, invoke } from '@norvane/sdk';
export default async function main(a) {
  return await effect('item', (x) => x[`item-${x.n}`], a);
}