// An error made but not thrown, rewritten as the refusal proposes.
// compiles

export default async function main(a) {
  throw new Error('no order');
}