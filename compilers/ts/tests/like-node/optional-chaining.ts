// Optional chaining.
// args: [[{"customer":{"email":"a@x.test","name":"Ana"},"id":1,"items":[5,6]},{"customer":{"name":"Bo"},"id":2},null]]

import { effect, sleep, sleepUntil, waitForEvent, invoke } from '@norvane/sdk';
function none() { return null; }
export default async function main(orders) {
  const out = [];
  for (const o of orders) {
    out.push([o?.customer?.email ?? 'no email', o?.items?.[0] ?? 'none', o?.items?.length ?? 0,
      o?.customer.name ?? 'nobody']);
    await sleep(0);
  }
  const missing = orders.length > 5 ? (x) => x : null;
  const twice = (x) => x * 2;
  out.push(missing?.(2) ?? 'no call', twice?.(2), none()?.x ?? 'none', (orders[2]?.a)?.b ?? 'none');
  await sleep(0);
  out.push(orders[0]?.items.map((x) => x + 1), orders[1].items?.map((x) => x + 1) ?? 'no items');
  return out;
}