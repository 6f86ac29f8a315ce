// A construct the compiler refuses, with the node that shows where.
export class Refusal extends Error {
  constructor(node, message) {
    super(message);
    this.node = node;
  }
}
