// An error class as a value, rewritten as the refusal proposes.
// compiles

class Late extends Error {}
export default async function main() {
  throw new Late('late');
}