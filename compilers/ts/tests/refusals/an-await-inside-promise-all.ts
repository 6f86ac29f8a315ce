// An `await` inside `Promise.all`: refused, and the way out it proposes compiles.
// refused: 6:29: "operations inside `Promise.all` are not awaited one by one: remove this `await`"

import { effect, sleep, sleepUntil, waitForEvent, invoke } from '@norvane/sdk';
export default async function main() {
  return await Promise.all([await effect('a', () => 1)]);
}