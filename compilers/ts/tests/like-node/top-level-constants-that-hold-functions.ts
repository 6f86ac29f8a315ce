// Top-level constants that hold functions.
// args: [[12.345,100,7]]

import { effect, sleep, sleepUntil, waitForEvent, invoke } from '@norvane/sdk';
const round2 = (x) => Math.round(x * 100) / 100;
const fee = function (amount, rate = 0.1) { return round2(amount * rate); };
const fact = (n) => (n <= 1 ? 1 : n * fact(n - 1)), SCALE = 3;
export const label = (n) => `#${n}`;
const later = async (n) => n + 1;
export default async function main(amounts) {
  const fees = amounts.map(fee);
  await sleep(0);
  const thirds = amounts.map((a) => round2(a / SCALE));
  await sleep(0);
  return { fees, thirds, f: fact(5), l: label(2), n: await later(1) };
}