// Text multiplied, rewritten in an effect as the refusal proposes.
// compiles

import { effect, sleep, sleepUntil, waitForEvent, invoke } from '@norvane/sdk';
export default async function main(a: { qty: string; price: number }) {
  return (await effect('qty', (s) => Number(s), a.qty)) * a.price;
}