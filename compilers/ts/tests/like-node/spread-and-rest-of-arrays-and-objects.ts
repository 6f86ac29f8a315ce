// Spread and rest of arrays and objects.
// args: [[{"qty":1,"sku":"a"},{"note":"x","qty":2,"sku":"b"}],[5,6]]

import { effect, sleep, sleepUntil, waitForEvent, invoke } from '@norvane/sdk';
type Line = { sku: string; qty: number; note?: string };
export default async function main(lines: Line[], extra: number[]) {
  const all = [...lines.map((l) => l.qty), ...extra, 0];
  const copy = [...extra];
  copy.push(...copy, ...[1, 2]);
  const first = { ...lines[0], qty: 9 };
  const second = { qty: 9, ...lines[1] };
  const defaults = { sku: 'none', qty: 0, note: 'n/a' };
  const merged = { ...defaults, ...lines[0], ...(extra.length > 5 ? defaults : null) };
  const [head, ...tail] = extra;
  const { sku, ...rest } = lines[1];
  const more = { ...rest, sku: sku + '!' };
  more.by = 'me';
  return { all, copy, first, second, merged, head, tail, sku, rest, more, fresh: [...extra] !== extra };
}