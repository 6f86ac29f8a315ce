// Sort by a number, stable and in place.
// args: [[{"name":"a","price":3},{"name":"b","price":1},{"name":"c","price":3},{"name":"d","price":1}]]

import { effect, sleep, sleepUntil, waitForEvent, invoke } from '@norvane/sdk';
export default async function main(items) {
  const up = items.slice();
  await sleep(0);
  up.sort((a, b) => a.price - b.price);
  await sleep(0);
  const byPrice = up.map((x) => x.name);
  const byPriceDown = (a, b) => b.price - a.price;
  const down = items.slice();
  await sleep(0);
  down.sort(byPriceDown);
  await sleep(0);
  const numbers = [3, 1, 2].sort((a, b) => a - b);
  await sleep(0);
  const own = [{ p: 2 }, { p: 1 }].sort((a, b) => { a = a.p; b = b.p; return a - b; });
  await sleep(0);
  const names = down.map((x) => x.name);
  await sleep(0);
  return { byPrice, names, numbers, own, same: items.sort((a, b) => a.price - b.price) === items };
}