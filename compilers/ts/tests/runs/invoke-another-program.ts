// An invoke of another program.
// invokes: {"double": "runs/double.ts"}
// expect: 42

import { effect, sleep, sleepUntil, waitForEvent, invoke } from '@norvane/sdk';
export default async function main() {
  return 1 + (await invoke('double', 20.5));
}