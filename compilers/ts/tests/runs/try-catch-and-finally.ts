// Try, catch and finally.
// expect: ["caught too big","finally","f1","x2","f2","effect failed"]

import { effect, sleep, sleepUntil, waitForEvent, invoke } from '@norvane/sdk';
function check(n: number) { if (n > 2) throw 'too big'; return n; }
export default async function main() {
  const log: string[] = [];
  try { check(5); log.push('no'); } catch (e) { log.push(`caught ${e}`); } finally { log.push('finally'); }
  for (const x of [1, 2]) { try { if (x === 1) continue; log.push(`x${x}`); } finally { log.push(`f${x}`); } }
  try { await effect('fails', () => '__fail__'); } catch (e) { log.push('effect failed'); }
  return log;
}