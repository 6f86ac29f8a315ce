// A getter: refused, and the way out it proposes compiles.
// refused: 5:18: "getters and setters are not supported"

export default async function main(o: { a: number }) {
  return { ...o, get b() {
    return 1;
  } };
}