// `toFixed` of a fractional, negative or NaN count of digits.
// args: [[0.015,1.005,2.675,-0.5,0.5,1.5,2.5,-2.5,-0.4,0.49999999999999994,123456.785,1234567.891,-1234567.125,0,-0.001,4503599627370495]]

import { effect, sleep, sleepUntil, waitForEvent, invoke } from '@norvane/sdk';
export default async function main(values) {
  const out = [];
  for (const x of values) {
    const cut = x.toFixed(2.7);
    await sleep(0);
    const none = x.toFixed(NaN);
    await sleep(0);
    out.push([cut, none, x.toFixed(-0.5)]);
    await sleep(0);
  }
  const nan = (NaN).toFixed(1.5);
  await sleep(0);
  return [out, nan, (-Infinity).toFixed(0)];
}