// A construct the compiler refuses, with the node that shows where.
export class Refusal extends Error {
  constructor(node, message) {
    super(message);
    this.node = node;
  }
}

// Every refusal of one program, thrown once the whole program has been read.
export class Refusals extends Error {
  constructor(refusals) {
    super(refusals.map((refusal) => refusal.message).join('\n'));
    this.refusals = refusals;
  }
}
