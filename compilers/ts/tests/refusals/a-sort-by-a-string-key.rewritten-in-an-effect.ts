// A sort by a string key, rewritten in an effect as the refusal proposes.
// compiles

import { effect, sleep, sleepUntil, waitForEvent, invoke } from '@norvane/sdk';
export default async function main(a) {
  return await effect('sorted', (l) => l.sort((x, y) => x.name.localeCompare(y.name)), a);
}