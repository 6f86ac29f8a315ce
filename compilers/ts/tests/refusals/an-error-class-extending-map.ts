// An error class extending `Map`: refused, and the way out it proposes compiles.
// refused: 4:21: "an error class may only extend `Error`, `TypeError`, `RangeError` or an error class declared above it, not `Map`; build other values with object literals and functions"

class Codes extends Map {}
export default async function main() {}