// An effect callback reading a program value: refused, and the way out it proposes compiles.
// refused: 7:37: "the effect callback uses `greeting` from the program: pass it as the effect input"

import { effect, sleep, sleepUntil, waitForEvent, invoke } from '@norvane/sdk';
export default async function main(user) {
  const greeting = 'hi';
  return await effect('k', () => `${greeting} ${user.name}`);
}