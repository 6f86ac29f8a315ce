// An error class declared in a function, rewritten as the refusal proposes.
// compiles

class Late extends Error {}
export default async function main() {
  throw new Late('l');
}