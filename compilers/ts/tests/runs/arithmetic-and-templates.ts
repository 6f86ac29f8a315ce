// Arithmetic and templates.
// args: [7]
// expect: ["7:17",true,true,3,1024,-7,false,false,"or"]

import { effect, sleep, sleepUntil, waitForEvent, invoke } from '@norvane/sdk';
export default async function main(n: number) {
  let b = n * 2 - 1;
  b += 3;
  b++;
  const s = `${n}:${b}`;
  return [s, n === 7, b !== 16, 7 % 4, 2 ** 10, -n, !n, n < b && b <= 16, n > 7 || 'or'];
}