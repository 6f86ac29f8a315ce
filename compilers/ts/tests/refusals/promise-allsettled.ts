// `Promise.allSettled`: refused, and each way out it proposes compiles.
// refused: 6:16: "`Promise.allSettled` is not supported: use `Promise.all` or `Promise.race`"

import { effect, sleep, sleepUntil, waitForEvent, invoke } from '@norvane/sdk';
export default async function main() {
  return await Promise.allSettled([effect('a', () => 1)]);
}