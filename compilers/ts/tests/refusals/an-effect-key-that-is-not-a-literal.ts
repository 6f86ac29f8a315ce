// An effect key that is not a literal: refused, and the way out it proposes compiles.
// refused: 6:16: "the effect key must be a string literal"

import { effect, sleep, sleepUntil, waitForEvent, invoke } from '@norvane/sdk';
export default async function main(k) {
  await effect(k, () => 1);
}