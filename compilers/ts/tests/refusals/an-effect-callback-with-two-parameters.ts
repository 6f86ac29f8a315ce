// An effect callback with two parameters: refused, and the way out it proposes compiles.
// refused: 6:25: "an effect callback takes at most one parameter: the effect input"

import { effect, sleep, sleepUntil, waitForEvent, invoke } from '@norvane/sdk';
export default async function main() {
  await effect('k', (a, b) => a);
}