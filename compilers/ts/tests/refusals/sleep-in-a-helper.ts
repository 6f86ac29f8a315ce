// `sleep` in a helper: refused, and the way out it proposes compiles.
// refused: 6:3: "`sleep` is a durable operation: it may only run in the entry function"

import { effect, sleep, sleepUntil, waitForEvent, invoke } from '@norvane/sdk';
async function helper() {
  await sleep(1);
}
export default async function main() {
  await helper();
}