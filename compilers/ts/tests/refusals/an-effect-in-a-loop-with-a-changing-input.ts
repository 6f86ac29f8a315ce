// An effect in a loop with a changing input: refused, and the way out it proposes compiles.
// refused: 7:34: "`load` is called in a loop with an input that changes on each pass; an effect runs once per execution with one input: call it once with the whole list and loop over its result"

import { effect, sleep, sleepUntil, waitForEvent, invoke } from '@norvane/sdk';
export default async function main(ids) {
  const out = [];
  for (const id of ids) out.push(await effect('load', (i) => i, id));
}