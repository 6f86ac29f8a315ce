// `for … of` over text, rewritten as the refusal proposes.
// compiles

import { effect, sleep, sleepUntil, waitForEvent, invoke } from '@norvane/sdk';
export default async function main(s: string) {
  return await effect('count', (t) => [...t].length, s);
}