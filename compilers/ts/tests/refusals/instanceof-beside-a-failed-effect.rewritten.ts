// `instanceof` beside a failed effect, rewritten as the refusal proposes.
// compiles

import { effect, sleep, sleepUntil, waitForEvent, invoke } from '@norvane/sdk';
class Declined extends Error {}
export default async function main(a) {
  try {
    if (a) throw new Declined('no');
  } catch (e) {
    return e instanceof Declined;
  }
  try {
    await effect('charge', () => 1);
  } catch (e) {
    return 'failed';
  }
}