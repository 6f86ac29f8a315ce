// The program invoke-another-program.ts invokes as `double`.
// file: src/double.ts
// compiles

export default async function double(n) { return n * 2; }