// Objects, arrays and destructuring.
// args: [{"user":{"name":"Vessa"}}]
// expect: {"a":5,"bc":2,"d":6,"first":"a","l":25,"n":"dflt","name":"Vessa","tags":["none"],"third":"z"}

import { effect, sleep, sleepUntil, waitForEvent, invoke } from '@norvane/sdk';
export default async function main(input: { user: { name: string }; tags?: string[] }) {
  const { user: { name }, tags = ['none'] } = input;
  const [first, , third = 'z'] = ['a', 'b'];
  const o: Record<string, number> = { a: 1, 'b-c': 2 };
  o.a = 5; o['d'] = 6;
  const list = [10, 20];
  list[1] = 25;
  const at = 1;
  return { name, tags, first, third, a: o.a, bc: o['b-c'], d: o.d, n: input.missing ?? 'dflt', l: list[at] };
}