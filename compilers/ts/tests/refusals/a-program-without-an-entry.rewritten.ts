// A program without an entry, rewritten as the refusal proposes.
// compiles

const x = 1;
export default async function main(input) { return x; }