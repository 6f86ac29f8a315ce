// A top-level constant computed by a call: refused, and the way out it proposes compiles.
// refused: 4:7: "a top-level constant must be a plain value (numbers, strings, booleans, null, arrays and objects of them, arithmetic, earlier constants): compute other values inside a function (the entry, or a helper that returns it)"

const LIMITS = [1, 2].map((x) => x);
export default async function main() {}