// `instanceof` beside a failed effect: refused, and the way out it proposes compiles.
// refused: 11:12: "`e instanceof Declined` cannot be decided here: the engine keeps an error as its message, so this `catch` cannot tell what a failed effect on line 6 throws from the rest of what it receives; give each kind of error its own `try … catch` around the calls that throw it"

import { effect, sleep, sleepUntil, waitForEvent, invoke } from '@norvane/sdk';
class Declined extends Error {}
export default async function main(a) {
  try {
    if (a) throw new Declined('no');
    await effect('charge', () => 1);
  } catch (e) {
    return e instanceof Declined;
  }
}