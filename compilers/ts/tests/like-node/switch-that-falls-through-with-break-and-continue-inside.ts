// Switch that falls through, with break and continue inside.
// args: [[0,1,2,5]]

import { effect, sleep, sleepUntil, waitForEvent, invoke } from '@norvane/sdk';
export default async function main(list) {
  const out = [];
  for (const a of list) {
    switch (a) {
      case 0:
        continue;
      default:
        out.push('d');
      case 1:
        out.push('one');
        if (a === 1) break;
      case 2:
        out.push('two');
    }
    out.push('|');
  }
  return out;
}