// Array methods after a call, in a branch, in a loop's test and after a read.
// args: [[1,2,3]]

import { effect, sleep, sleepUntil, waitForEvent, invoke } from '@norvane/sdk';
export default async function main(list) {
  let n = 0;
  const calls = [];
  const bump = () => { n++; calls.push(n); return n; };
  const picked = bump() + list.filter((x) => x > n).length;
  await sleep(0);
  const maybe = list.length > 5 && list.some((x) => bump() > 0);
  await sleep(0);
  let i = 0;
  while (list.some((x) => x > i)) i++;
  await sleep(0);
  const read = [n, list.map(bump), n];
  return { picked, maybe, calls, i, read };
}