// An enum, rewritten as the refusal proposes.
// compiles

const Tier = { Gold: 0, Silver: 1 };
export default async function main() {
  return Tier.Gold;
}