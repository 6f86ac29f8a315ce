// A `var` declaration, rewritten as the refusal proposes.
// compiles

export default async function main() {
  let x = 1;
  return x;
}