// An effect key that is not a literal, rewritten as the refusal proposes.
// compiles

import { effect, sleep, sleepUntil, waitForEvent, invoke } from '@norvane/sdk';
export default async function main(k) {
  await effect('k', () => 1);
}