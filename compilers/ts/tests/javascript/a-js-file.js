// A JavaScript file: the same subset, its effect run by node.
// file: src/main.js
// args: [21]
// expect: 42

import { effect, sleep, sleepUntil, waitForEvent, invoke } from '@norvane/sdk';
export default async function main(x) {
  return await effect('twice', (n) => n * 2, x);
}