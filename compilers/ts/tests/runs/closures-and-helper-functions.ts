// Closures and helper functions.
// expect: [4,0,2,42,2,120]

import { effect, sleep, sleepUntil, waitForEvent, invoke } from '@norvane/sdk';
function fact(n: number): number { return n <= 1 ? 1 : n * fact(n - 1); }
const LIMIT = 3;
export default async function main() {
  let count = 0;
  const bump = (by = 1) => { count += by; return count; };
  bump(); bump(LIMIT);
  const fns = [];
  for (let i = 0; i < 3; i++) fns.push(() => i);
  function twice(f) { return f() + f(); }
  const values = [count, fns[0](), fns[2](), twice(() => 21), [1, 2].length];
  await sleep(0);
  values.push(fact(5));
  return values;
}