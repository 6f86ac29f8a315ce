// Map, filter, reduce and forEach.
// args: [[{"name":"pen","price":2,"qty":3},{"name":"ink","price":12.5,"qty":0},{"name":"pad","price":4,"qty":1}]]

import { effect, sleep, sleepUntil, waitForEvent, invoke } from '@norvane/sdk';
export default async function main(items) {
  const doubled = items.map((x) => x.price * 2);
  await sleep(0);
  const labels = items.map((x, i, all) => i + '/' + all.length + ':' + x.name);
  await sleep(0);
  const cheap = items.filter((x) => x.price < 10).map((x) => x.name);
  await sleep(0);
  const total = items.reduce((sum, x) => sum + x.price * x.qty, 0);
  await sleep(0);
  const dearest = items.reduce((a, b) => (a.price > b.price ? a : b));
  const log = [];
  await sleep(0);
  items.forEach((x, i) => log.push(i));
  await sleep(0);
  items.forEach(function (x) { if (x.qty === 0) return; log.push(x.name); });
  await sleep(0);
  return { doubled, labels, cheap, total, dearest, log,
    stocked: items.filter((x) => x.qty > 0).length };
}