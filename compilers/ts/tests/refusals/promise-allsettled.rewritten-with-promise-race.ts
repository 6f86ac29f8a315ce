// `Promise.allSettled`, rewritten with promise race as the refusal proposes.
// compiles

import { effect, sleep, sleepUntil, waitForEvent, invoke } from '@norvane/sdk';
export default async function main() {
  return await Promise.race([effect('a', () => 1)]);
}