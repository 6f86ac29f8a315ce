// A top-level constant object read by a key computed at run time.
// args: [["gold","silver","bronze","iron",30,"30","x y",null,30.5]]

import { effect, sleep, sleepUntil, waitForEvent, invoke } from '@norvane/sdk';
const FEES = { gold: 2.5, silver: 5, 30: 'thirty', 'x y': 1, null: 'n' };
const ALIAS = FEES;
const pick = (list, i) => list[i];
export default async function main(tiers) {
  FEES.bronze = 7;
  const out = [];
  for (const tier of tiers) {
    out.push(FEES[tier] ?? 'none');
    await sleep(0);
  }
  const fees = ALIAS;
  out.push(fees[pick(tiers, 1)], FEES[30], FEES['x y'], FEES[null]);
  return out;
}