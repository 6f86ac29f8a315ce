// `new` of a built-in, rewritten as the refusal proposes.
// compiles

export default async function main(a) {
  return {};
}