// A loop past the budget, with yields of its own.
// expect: 1000

import { effect, sleep, sleepUntil, waitForEvent, invoke } from '@norvane/sdk';
export default async function main() { let i = 0; while (i < 1000) i++; return i; }