// An effect callback reading a program value, rewritten as the refusal proposes.
// compiles

import { effect, sleep, sleepUntil, waitForEvent, invoke } from '@norvane/sdk';
export default async function main(user) {
  const greeting = 'hi';
  return await effect('k', (x) => `${x.greeting} ${x.name}`, { greeting, name: user.name });
}