// `toPrecision`, rewritten in an effect as the refusal proposes.
// compiles

import { effect, sleep, sleepUntil, waitForEvent, invoke } from '@norvane/sdk';
export default async function main(a) {
  return await effect('p', (x) => x.toPrecision(2), a.total);
}