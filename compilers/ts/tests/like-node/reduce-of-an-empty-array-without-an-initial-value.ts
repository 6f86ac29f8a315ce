// Reduce of an empty array without an initial value.
// args: [[1,2]]

import { effect, sleep, sleepUntil, waitForEvent, invoke } from '@norvane/sdk';
export default async function main(list) {
  const add = (a, b) => a + b;
  const sum = list.reduce(add);
  return [].reduce(add);
}