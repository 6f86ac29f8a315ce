// Join, slice, concat and length.
// args: [[1,2,3,4],1.5]

import { effect, sleep, sleepUntil, waitForEvent, invoke } from '@norvane/sdk';
export default async function main(list, from) {
  const out = [list.join()];
  await sleep(0);
  out.push(list.join(' - '));
  await sleep(0);
  out.push([1, null, undefined, 'a'].join(''), [].join());
  await sleep(0);
  out.push(list.slice(1), list.slice(-2), list.slice(1, -1));
  await sleep(0);
  out.push(list.slice(-10, 2), list.slice(5));
  await sleep(0);
  out.push(list.slice(), list.slice(0.5, 2.7));
  await sleep(0);
  out.push(list.slice(from));
  await sleep(0);
  out.push(list.slice(-from, undefined));
  await sleep(0);
  out.push(list.slice(NaN, -Infinity));
  await sleep(0);
  out.push(list.concat([9], list), list.length);
  return out;
}