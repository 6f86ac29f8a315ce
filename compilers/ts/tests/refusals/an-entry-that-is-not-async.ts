// An entry that is not async: refused, and the way out it proposes compiles.
// refused: 4:16: "the entry function must be async"

export default function main() {}