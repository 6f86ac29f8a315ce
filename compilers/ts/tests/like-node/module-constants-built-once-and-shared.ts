// Module constants, built once and shared.

import { effect, sleep, sleepUntil, waitForEvent, invoke } from '@norvane/sdk';
const ZONES = [{ name: 'eu', fee: 4.5 }, { name: 'us', fee: 6 }];
const LIMIT = 2;
const FREE_OVER = LIMIT * 20 + 0.5;
const NESTED = { zones: ZONES, flags: [true, !true, -LIMIT], none: null, text: `t` };
function feeOf(name) {
  for (const z of ZONES) if (z.name === name) return z.fee + z.extra;
  return -1;
}
export default async function main() {
  ZONES[1].extra = 1;
  return { fee: feeOf('us'), same: NESTED.zones === ZONES, FREE_OVER, NESTED };
}