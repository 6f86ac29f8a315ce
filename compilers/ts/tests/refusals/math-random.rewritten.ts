// `Math.random`, rewritten as the refusal proposes.
// compiles

import { effect, sleep, sleepUntil, waitForEvent, invoke } from '@norvane/sdk';
export default async function main(a) {
  return (await effect('r', () => Math.random())) < a;
}