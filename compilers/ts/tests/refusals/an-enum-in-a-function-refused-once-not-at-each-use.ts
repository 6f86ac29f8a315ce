// An enum in a function: refused once, and not again where it is used.
// refused: 5:3: "enums are not supported: use constants"

export default async function main() {
  enum T {
    A,
  }
  return T.A;
}