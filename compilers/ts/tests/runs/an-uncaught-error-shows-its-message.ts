// An uncaught error shows its message.
// error: "card 4242 declined"

import { effect, sleep, sleepUntil, waitForEvent, invoke } from '@norvane/sdk';
class Declined extends Error {
  constructor(card: string) { super(`card ${card} declined`); }
}
export default async function main() { throw new Declined('4242'); }