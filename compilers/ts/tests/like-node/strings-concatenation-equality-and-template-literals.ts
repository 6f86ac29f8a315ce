// Strings: concatenation, equality and template literals.
// args: [{"due":12.25,"name":"Ana"}]

import { effect, sleep, sleepUntil, waitForEvent, invoke } from '@norvane/sdk';
export default async function main(user) {
  const greeting = 'Hello, ' + user.name + '!';
  const line = `${user.name} owes ${user.due} (${user.due * 2} twice, ${0.1 + 0.2})`;
  return [greeting, line, greeting === 'Hello, Ana!', `${-1.5}|${1 / 3}|${-0}`, 'a' + 1 + 2,
    1 + 2 + 'a', `${123456789012}`];
}