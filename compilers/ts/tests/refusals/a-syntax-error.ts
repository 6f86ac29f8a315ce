// A syntax error: refused.
// refused: 5:13: "Unexpected token"

export default async function main() {
  return 1 +;
}