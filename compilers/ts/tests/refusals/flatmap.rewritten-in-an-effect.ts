// `flatMap`, rewritten in an effect as the refusal proposes.
// compiles

import { effect, sleep, sleepUntil, waitForEvent, invoke } from '@norvane/sdk';
export default async function main(a) {
  return await effect('flat', (l) => l.flatMap((x) => x), a);
}