// Keys the compiler can see, and numbers written out in strings.
// args: [["a","b"]]
// expect: [41,"1000000000000000000000 0.0000001","b"]

import { effect, sleep, sleepUntil, waitForEvent, invoke } from '@norvane/sdk';
export default async function main(input) {
  const prices = { apple: 1, pear: 20 };
  const pick = 'pear';
  let total = prices[pick];
  for (const fruit of ['apple', 'pear']) total += prices[fruit];
  const text = '' + 1e21 + ' ' + 1e-7;
  return [total, text, input[1]];
}