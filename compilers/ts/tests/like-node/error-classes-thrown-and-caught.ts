// Error classes, thrown and caught.
// args: [[{"amount":5},{},{"amount":-2},{"amount":5000,"flagged":true}]]

import { effect, sleep, sleepUntil, waitForEvent, invoke } from '@norvane/sdk';
class ValidationError extends Error {
  constructor(message) { super(message); this.name = 'ValidationError'; }
}
class MissingField extends ValidationError {
  name = 'MissingField';
  constructor(field, where = 'claim') { super(`${where} has no ${field}`); }
}
class Fraud extends Error {}
function validate(claim) {
  if (claim.amount === undefined) throw new MissingField('amount');
  if (claim.amount < 0) throw new ValidationError('negative amount: ' + claim.amount);
  if (claim.amount > 1000) throw new ValidationError(claim.amount);
  return claim.amount;
}
function screen(claim) { if (claim.flagged) throw new Fraud(); }
export default async function main(claims) {
  const out = [];
  for (const claim of claims) {
    try {
      out.push(validate(claim));
    } catch (e) {
      out.push(e instanceof ValidationError ? e.message : String(e), !(e instanceof Fraud));
    }
    try {
      screen(claim);
    } catch (err) {
      if (err instanceof Fraud) out.push(`fraud: '${err.message}'`);
      else throw err;
    }
    await sleep(0);
  }
  try {
    try { throw new TypeError(); } finally { out.push('finally'); }
  } catch (e) {
    out.push(e.message, e instanceof TypeError, e instanceof RangeError);
  }
  if (out.length > 12) throw new RangeError(`${out.length} lines`);
  return out;
}