// Text indexed, rewritten as the refusal proposes.
// compiles

import { effect, sleep, sleepUntil, waitForEvent, invoke } from '@norvane/sdk';
export default async function main(s: string) {
  return await effect('first', (t) => t[0], s);
}