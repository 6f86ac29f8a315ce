// Loops, break and continue.
// args: [[1,2,3,4]]
// expect: {"count":6,"i":5,"seen":[0,10,11,20,21,22],"sum":8}

import { effect, sleep, sleepUntil, waitForEvent, invoke } from '@norvane/sdk';
export default async function main(items: number[]) {
  let sum = 0;
  for (const x of items) { if (x === 2) continue; sum += x; }
  let i = 0;
  while (true) { i++; if (i >= 5) break; }
  const seen: number[] = [];
  outer: for (let a = 0; a < 3; a++) {
    await sleep(0);
    for (const b of [0, 1, 2]) { if (b > a) continue outer; seen.push(a * 10 + b); }
  }
  return { sum, i, seen, count: seen.length };
}