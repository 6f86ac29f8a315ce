// Claims triaged by kind, documents and policy limit, compared with node.
// file: src/claim_triage.js
// args: [[{"amount":120.5,"docs":["photo"],"id":"c1","kind":"auto","policy":{"limit":1000}},{"amount":25000.125,"docs":["deed"],"id":"c2","kind":"home","policy":{"limit":50000}},{"amount":90,"docs":[],"id":"c3","kind":"health"},{"amount":300.456,"docs":["ticket"],"id":"c4","kind":"travel","policy":{"limit":400}},{"amount":800,"docs":["photo"],"id":"c5","kind":"auto","policy":{"limit":700}}]]

import { effect, sleep } from '@norvane/sdk';

// Claims within their kind's threshold are paid at once; the others wait
// for review, and claims without documents or over their policy's limit are
// rejected with the reason.
const THRESHOLDS = { auto: 500, health: 2000, home: 10000 };

class ClaimError extends Error {}

class MissingDocuments extends ClaimError {
  constructor(id) {
    super(`claim ${id} has no documents`);
    this.name = 'MissingDocuments';
  }
}

class OverLimit extends ClaimError {
  constructor(id, limit) {
    super(`claim ${id} is over its limit of ${limit}`);
  }
}

const shown = (n) => String(Number(n.toFixed(2)));

function check(claim) {
  if (!claim.docs?.length) throw new MissingDocuments(claim.id);
  const limit = claim.policy?.limit ?? 0;
  if (claim.amount > limit) throw new OverLimit(claim.id, limit);
}

export default async function triage(claims) {
  const fast = [];
  const review = [];
  const rejected = [];
  for (const claim of claims) {
    try {
      check(claim);
    } catch (e) {
      if (e instanceof ClaimError) {
        rejected.push(e.message);
        continue;
      }
      throw e;
    }
    await sleep(0);
    const threshold = THRESHOLDS[claim.kind];
    if (threshold !== undefined && claim.amount <= threshold) fast.push(claim.id);
    else review.push(`${claim.id}: ${shown(claim.amount)}`);
    await sleep(0);
  }
  const paid = await effect('pay', (ids) => ids.length, fast);
  return { fast, review, rejected, paid };
}
