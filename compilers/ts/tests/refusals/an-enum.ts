// An enum: refused, and the way out it proposes compiles.
// refused: 4:1: "enums are not supported: use constants"

enum Tier {
  Gold,
  Silver,
}
export default async function main() {
  return Tier.Gold;
}