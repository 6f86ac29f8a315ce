import { effect, sleep, waitForEvent } from '@norvane/sdk';

// Effects in a loop, a caught failure, a sleep, two events awaited together
// and a race: every kind of checkpoint a program makes.
export default async function kitchen(order: { amount: number }) {
  const charged = await effect('charge', () => 'charged', order);

  let caught = 'nothing';
  try {
    await effect('flaky', () => '__fail__');
  } catch (e) {
    caught = e;
  }

  // One key, one input: the turns after the first are answered from the journal.
  const steps = [];
  for (let i = 0; i < 3; i++) {
    const step = await effect('step', () => 'stepped');
    steps.push(step);
  }

  await sleep(60000);
  const [approved, shipped] = await Promise.all([waitForEvent('approve'), waitForEvent('ship')]);
  const first = await Promise.race([effect('notify', () => 'sent'), sleep(5)]);

  return { charged, caught, steps, approved, shipped, first };
}
