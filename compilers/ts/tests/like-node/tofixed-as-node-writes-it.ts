// `toFixed` as node writes it.
// args: [[0.015,1.005,2.675,-0.5,0.5,1.5,2.5,-2.5,-0.4,0.49999999999999994,123456.785,1234567.891,-1234567.125,0,-0.001,4503599627370495]]

import { effect, sleep, sleepUntil, waitForEvent, invoke } from '@norvane/sdk';
export default async function main(values) {
  const out = [];
  for (const x of values) {
    const two = x.toFixed(2);
    await sleep(0);
    const none = x.toFixed();
    await sleep(0);
    out.push([two, none, x.toFixed(1)]);
    await sleep(0);
  }
  return out;
}