// Text ordered, rewritten in an effect as the refusal proposes.
// compiles

import { effect, sleep, sleepUntil, waitForEvent, invoke } from '@norvane/sdk';
export default async function main(a: string, b: string) {
  return (await effect('before', (x) => x.a < x.b, { a, b })) ? a : b;
}