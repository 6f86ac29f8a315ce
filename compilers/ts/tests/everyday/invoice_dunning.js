// Late fees on overdue invoices by the customer's tier, compared with node.
// file: src/invoice_dunning.js
// args: [[{"amount":1200,"customer":{"email":"a@x.test","tier":"silver"},"daysLate":15,"id":"i1"},{"amount":99.99,"customer":{"email":"b@x.test","tier":"bronze"},"daysLate":40,"id":"i2"},{"amount":0,"customer":{"email":"c@x.test","tier":"gold"},"daysLate":3,"id":"i3"},{"amount":10,"daysLate":8,"id":"i4"},{"amount":10.005,"customer":{"email":"e@x.test","tier":"new"},"daysLate":8,"id":"i5"}]]

import { effect, sleep } from '@norvane/sdk';

// A late fee for each reminder an overdue invoice has passed, by the
// customer's tier; invoices that cannot be dunned are set aside.
const LATE_FEES = { gold: 0, silver: 0.015, bronze: 0.03 };
const REMINDER_DAYS = [7, 14, 30];

class DunningError extends Error {
  constructor(message) {
    super(message);
    this.name = 'DunningError';
  }
}

const round2 = (x) => Number(x.toFixed(2));

const stageOf = function (daysLate) {
  let stage = 0;
  for (const days of REMINDER_DAYS) {
    if (daysLate >= days) stage++;
  }
  return stage;
};

function checkInvoice(invoice) {
  if (invoice.amount <= 0) throw new DunningError(`invoice ${invoice.id} has no amount`);
  if (!invoice.customer?.email) throw new DunningError(`invoice ${invoice.id} has no email`);
}

export default async function dunning(invoices) {
  const notices = [];
  const skipped = [];
  for (const invoice of invoices) {
    try {
      checkInvoice(invoice);
    } catch (e) {
      skipped.push({ id: invoice.id, reason: e.message });
      continue;
    }
    const rate = LATE_FEES[invoice.customer.tier] ?? 0.05;
    await sleep(0);
    const fee = round2(invoice.amount * rate * stageOf(invoice.daysLate));
    await sleep(0);
    notices.push({ id: invoice.id, to: invoice.customer?.email, fee, total: round2(invoice.amount + fee) });
    await sleep(0);
  }
  const sent = await effect('send-notices', (list) => list.length, notices);
  return { sent, notices, skipped };
}
