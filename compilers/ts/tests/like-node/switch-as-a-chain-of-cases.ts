// Switch as a chain of cases.
// args: [[1,2,3,"x",4,"1"]]

import { effect, sleep, sleepUntil, waitForEvent, invoke } from '@norvane/sdk';
function kind(a) {
  switch (a) {
    case 1:
    case 2:
      return 'small';
    default:
      return 'other';
    case 'x': {
      const y = a + '!';
      return y;
    }
    case 3:
      a = 30;
      break;
  }
  return a;
}
export default async function main(list) {
  const out = [];
  for (const a of list) out.push(kind(a));
  return out;
}