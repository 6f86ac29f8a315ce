// An error class with a field: refused, and the way out it proposes compiles.
// refused: 5:3: "an error class may only have a constructor that calls `super(message)` and sets `this.name`: the engine keeps an error as its message"

class Late extends Error {
  code = 4;
}
export default async function main() {}