// Two callbacks for one effect key, rewritten as the refusal proposes.
// compiles

import { effect, sleep, sleepUntil, waitForEvent, invoke } from '@norvane/sdk';
export default async function main() {
  await effect('k', () => 1);
  await effect('k2', () => 2);
}