// Numbers rounded to digits and written as text.
// args: [[0.015,1.005,2.675,-0.001,1234567.885,12.5,-0.5,0.30000000000000004,123456789012,-7],1.7]

import { effect, sleep, sleepUntil, waitForEvent, invoke } from '@norvane/sdk';
export default async function main(values, digits) {
  const out = [];
  for (const x of values) {
    const cents = Number(x.toFixed(2));
    await sleep(0);
    const some = Number((x * 10).toFixed(digits));
    await sleep(0);
    out.push([cents, some, Number(x), String(x), String(`${x}%`), Number(x.toFixed())]);
    await sleep(0);
  }
  return out;
}