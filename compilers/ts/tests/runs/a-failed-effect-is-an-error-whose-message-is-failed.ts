// A failed effect is an error whose message is "failed".
// expect: ["failed",true,"failed"]

import { effect, sleep, sleepUntil, waitForEvent, invoke } from '@norvane/sdk';
export default async function main() {
  try { await effect('fails', () => '__fail__'); } catch (e) {
    return [e.message, e instanceof Error, `${e}`];
  }
}