// An enum: refused once, and not again where it is used.
// refused: 4:1: "enums are not supported: use constants"

enum T {
  A,
}
export default async function main() {
  return T.A;
}