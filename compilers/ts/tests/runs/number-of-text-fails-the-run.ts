// Number(…) of text fails the run: the engine cannot read a number from a string.
// args: ["12"]
// error: "arithmetic requires numbers at src/main.ts:6:48"

import { effect, sleep, sleepUntil, waitForEvent, invoke } from '@norvane/sdk';
export default async function main(s) { return Number(s); }