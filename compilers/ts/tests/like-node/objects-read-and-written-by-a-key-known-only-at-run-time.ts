// Objects read and written by a key known only at run time.
// args: [{"qty":3,"tier":"silver"},[{"state":"open"},{"state":"closed"},{"state":"open"}],"pear","eu"]

import { effect, sleep, sleepUntil, waitForEvent, invoke } from '@norvane/sdk';
type Tier = 'gold' | 'silver';
export default async function main(req: { tier: Tier; qty: number }, rows: { state: 'open' | 'closed' }[],
    key, cur: string) {
  const prices = { gold: 10, silver: 4 };
  const counts = { open: 0, closed: 0 };
  for (const r of rows) counts[r.state] += 1;
  const seen = {};
  for (const k of ['x', 'y']) seen[k] = k + '!';
  const local = { apple: 1, pear: 2 };
  const rates = await effect<Record<'eu' | 'us', number>>('rates', () => ({ eu: 1.5, us: 1 }));
  const fees = await effect('fees', () => ({ eu: 3, us: 4 }));
  return [prices[req.tier] * req.qty, counts, seen, local[key], local[key + 'x'] ?? 'none', rates[cur],
    fees[cur], rates['fr'] ?? 'none', local.length ?? 'none'];
}