// Math.min and Math.max.
// args: [[4,-1.5,9]]

import { effect, sleep, sleepUntil, waitForEvent, invoke } from '@norvane/sdk';
export default async function main(list) {
  const out = [Math.min(), Math.max(), Math.min(3), Math.max(1, NaN), Math.min(0, -0) === 0];
  await sleep(0);
  out.push(Math.max(...list));
  await sleep(0);
  out.push(Math.min(2, ...list));
  await sleep(0);
  out.push(Math.max(...list.map((x) => -x), -100));
  return out;
}