// `effect` as a value, rewritten as the refusal proposes.
// compiles

import { effect, sleep, sleepUntil, waitForEvent, invoke } from '@norvane/sdk';
export default async function main() {
  const f = await effect('k', () => 1);
  return f;
}