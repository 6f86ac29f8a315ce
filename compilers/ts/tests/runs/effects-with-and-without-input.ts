// Effects with and without input, run in the compiler's process with node's globals.
// args: [{"a":40}]
// expect: {"keys":0,"nothing":null,"own":true,"sum":42,"text":"aGk="}

import { effect, sleep, sleepUntil, waitForEvent, invoke } from '@norvane/sdk';
export default async function main(input) {
  const sum = await effect('add', (i: { a: number; b: number }) => i.a + i.b, { a: input.a, b: 2 });
  const keys = await effect('keys', (i) => Object.keys(i).length);
  const text = await effect('globals', async () => {
    console.log('effect output goes to standard error');
    await new Promise((resolve) => setTimeout(resolve, 1));
    return Buffer.from(new URL('https://x.test/?q=hi').searchParams.get('q')!).toString('base64');
  });
  const nothing = await effect('nothing', () => undefined);
  const own = await effect('own', () => global === globalThis);
  return { sum, keys, text, nothing, own };
}