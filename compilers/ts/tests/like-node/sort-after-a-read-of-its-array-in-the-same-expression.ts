// Sort after a read of its array in the same expression.
// args: [[3,1,2]]

import { effect, sleep, sleepUntil, waitForEvent, invoke } from '@norvane/sdk';
export default async function main(list) {
  const seen = [list[0], list.sort((a, b) => a - b)[0], list[0]];
  return seen;
}