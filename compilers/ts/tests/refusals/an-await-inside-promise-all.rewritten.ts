// An `await` inside `Promise.all`, rewritten as the refusal proposes.
// compiles

import { effect, sleep, sleepUntil, waitForEvent, invoke } from '@norvane/sdk';
export default async function main() {
  return await Promise.all([effect('a', () => 1)]);
}