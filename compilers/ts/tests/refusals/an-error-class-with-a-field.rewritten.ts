// An error class with a field, rewritten as the refusal proposes.
// compiles

class Late extends Error {
  constructor(m) {
    super(m);
    this.name = 'Late';
  }
}
export default async function main() {}