// An increment inside an expression: refused, and the way out it proposes compiles.
// refused: 6:13: "assignments and `++`/`--` are statements here: write them on their own"

export default async function main() {
  let i = 0;
  const j = i++;
  return j;
}