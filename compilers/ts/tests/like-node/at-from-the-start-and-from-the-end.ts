// `at`, from the start and from the end.
// args: [[1,2,3,4],1.5]

import { effect, sleep, sleepUntil, waitForEvent, invoke } from '@norvane/sdk';
export default async function main(list: number[], from) {
  const out = [list.at(0), list.at(-1), list.at(-4), list.at(-5) ?? 'none', list.at(4) ?? 'none'];
  out.push(list.at(1.7), list.at(-1.5), list.at(-0.5), list.at(NaN), list.at(-0));
  out.push(list.at(Infinity) ?? 'none', list.at(-Infinity) ?? 'none', [].at(0) ?? 'none');
  out.push(list.at(from), list.at(-from), list.at(from * 4) ?? 'none');
  const last = list.filter((x) => x < 4).at(-1);
  const pair = [list[0], list.at(-1), list.map((x) => [x]).at(-2)[0]];
  return { out, last, pair };
}