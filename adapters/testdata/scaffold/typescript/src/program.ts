import { effect, waitForEvent } from '@norvane/sdk';

export default async function program() {
  const greeting = await effect('greet', () => 'hello');
  const who = await waitForEvent('greeted');

  return {
    greeting,
    from: who,
  };
}
