// The length of text, rewritten as the refusal proposes.
// compiles

import { effect, sleep, sleepUntil, waitForEvent, invoke } from '@norvane/sdk';
export default async function main(a) {
  const s = 'id-' + a;
  return await effect('length', (t) => t.length, s);
}