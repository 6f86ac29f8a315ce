// Some, every, find, findIndex, includes and indexOf.
// args: [[1,4,20,4]]

import { effect, sleep, sleepUntil, waitForEvent, invoke } from '@norvane/sdk';
function isBig(x) { return x > 10; }
export default async function main(list) {
  const found = [list.some(isBig), list.every((x) => x > 0), [].every((x) => false)];
  await sleep(0);
  found.push(list.find((x) => x > 3), list.find((x) => x > 100) === undefined);
  await sleep(0);
  found.push(list.findIndex((x) => x === 4), list.findIndex((x) => x < 0));
  await sleep(0);
  found.push([1, NaN].includes(NaN), [1, NaN].indexOf(NaN));
  await sleep(0);
  found.push(list.includes(4), list.indexOf(4));
  await sleep(0);
  found.push(list.indexOf('4'), [0].includes(-0), list.includes(list[9]));
  return found;
}