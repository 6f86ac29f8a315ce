// An uncaught throw.
// error: "stop"

import { effect, sleep, sleepUntil, waitForEvent, invoke } from '@norvane/sdk';
export default async function main() { throw 'stop'; }