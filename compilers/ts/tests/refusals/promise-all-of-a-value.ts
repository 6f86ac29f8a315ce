// `Promise.all` of a value: refused, and the way out it proposes compiles.
// refused: 6:44: "`Promise.all` may only hold effect, sleep, sleepUntil, waitForEvent and invoke calls"

import { effect, sleep, sleepUntil, waitForEvent, invoke } from '@norvane/sdk';
export default async function main() {
  await Promise.all([effect('a', () => 1), 5]);
}