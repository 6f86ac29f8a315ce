// Loose equality: refused, and the way out it proposes compiles.
// refused: 5:7: "`==` is not supported: use `===`"

export default async function main(a) {
  if (a == 1) return;
}