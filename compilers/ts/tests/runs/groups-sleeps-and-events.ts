// Groups, sleeps and events.
// expect: {"a":"A","b":"ok","first":"R","none":"undefined"}

import { effect, sleep, sleepUntil, waitForEvent, invoke } from '@norvane/sdk';
export default async function main() {
  await sleep(1000);
  await sleepUntil(1700000000000);
  const [a, b, none] = await Promise.all([effect('a', () => 'A'), waitForEvent('go'), sleep(5)]);
  const first = await Promise.race([effect('r', () => 'R'), waitForEvent('never')]);
  return { a, b, none: none ?? 'undefined', first };
}