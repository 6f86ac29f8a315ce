// Two callbacks for one effect key: refused, and the way out it proposes compiles.
// refused: 7:21: "effect `k` already has another callback (line 3)"

import { effect, sleep, sleepUntil, waitForEvent, invoke } from '@norvane/sdk';
export default async function main() {
  await effect('k', () => 1);
  await effect('k', () => 2);
}