// `effect` as a value: refused, and the way out it proposes compiles.
// refused: 6:13: "`effect` is a durable operation: call it with `await effect(…)`"

import { effect, sleep, sleepUntil, waitForEvent, invoke } from '@norvane/sdk';
export default async function main() {
  const f = effect;
  return 1;
}