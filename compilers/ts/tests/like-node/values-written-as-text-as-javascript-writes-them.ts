// Values written as text as JavaScript writes them.
// args: [[1,2.5,-0.0,1234567.125,"x","",true,false,null],[1,2.5],{"length":3,"name":"n"}]

import { effect, sleep, sleepUntil, waitForEvent, invoke } from '@norvane/sdk';
export default async function main(values, list: number[], o: { length: number; name: string }) {
  const out = [];
  for (const v of [...values, undefined]) {
    out.push(String(v));
    await sleep(0);
  }
  out.push(`${list}`, '' + list, String(list), list + 1, String([]), o.length, String(o.name));
  return out;
}