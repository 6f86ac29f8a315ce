// An effect not awaited: refused, and the way out it proposes compiles.
// refused: 6:3: "`effect` must be awaited: `await effect(…)`"

import { effect, sleep, sleepUntil, waitForEvent, invoke } from '@norvane/sdk';
export default async function main() {
  effect('k', () => 1);
}