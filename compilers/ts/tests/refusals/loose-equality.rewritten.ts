// Loose equality, rewritten as the refusal proposes.
// compiles

export default async function main(a) {
  if (a === 1) return;
}