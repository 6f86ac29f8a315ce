// An effect in a loop with a changing input, rewritten as the refusal proposes.
// compiles

import { effect, sleep, sleepUntil, waitForEvent, invoke } from '@norvane/sdk';
export default async function main(ids) {
  const out = [];
  const all = await effect('load', (l) => l.map((i) => i), ids);
  for (const x of all) out.push(x);
  return out;
}