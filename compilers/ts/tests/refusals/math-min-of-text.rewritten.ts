// `Math.min` of text, rewritten as the refusal proposes.
// compiles

import { effect, sleep, sleepUntil, waitForEvent, invoke } from '@norvane/sdk';
export default async function main(a: string) {
  return await effect('least', (x) => [x, 'a'].sort()[0], a);
}