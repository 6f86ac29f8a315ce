// `at` of text, rewritten as the refusal proposes.
// compiles

import { effect, sleep, sleepUntil, waitForEvent, invoke } from '@norvane/sdk';
export default async function main(a: { name: string }) {
  return await effect('last', (s) => s.at(-1), a.name);
}