// An object in a template literal: refused, and the way out it proposes compiles.
// refused: 5:19: "`o` is an object, which JavaScript writes as `[object Object]`: name the members to show"

export default async function main(o: { id: string }) {
  return `order ${o}`;
}