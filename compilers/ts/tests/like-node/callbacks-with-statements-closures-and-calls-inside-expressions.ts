// Callbacks with statements, closures and calls inside expressions.
// args: [[{"id":"A","items":["pen","gift"]},{"id":"B","items":["ink"]}]]

import { effect, sleep, sleepUntil, waitForEvent, invoke } from '@norvane/sdk';
export default async function main(orders) {
  const lines = orders.map((o) => {
    for (const item of o.items) {
      if (item === 'gift') return o.id + ': has a gift';
    }
    return o.id + ': ' + o.items.length + ' items';
  });
  await sleep(0);
  let seen = 0;
  const total = 1 + orders.map((o) => { seen++; return o.items.length; }).reduce((a, b) => a + b, 0);
  await sleep(0);
  const gifts = orders.filter((o) => o.items.some((i) => i === 'gift')).map((o) => o.id);
  await sleep(0);
  const makers = orders.map((o) => () => o.id);
  await sleep(0);
  const nested = orders.map((o) => o.items.map((i) => i + '!'));
  await sleep(0);
  return { lines, total, seen, gifts, nested,
    late: makers[1](), first: `${orders.map(({ id }) => id).join('+')}` };
}