// An effect callback that is not a function literal: refused, and the way out it proposes compiles.
// refused: 7:21: "the effect callback must be a function literal: `() => …` or `function () { … }`"

import { effect, sleep, sleepUntil, waitForEvent, invoke } from '@norvane/sdk';
const f = () => 1;
export default async function main() {
  await effect('k', f);
}