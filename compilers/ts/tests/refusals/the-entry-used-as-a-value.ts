// The entry used as a value: refused.
// refused: 5:10: "the entry function cannot be called from the program"

export default async function main() {
  return main;
}