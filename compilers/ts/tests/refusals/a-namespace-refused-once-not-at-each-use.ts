// A namespace: refused once, and not again where it is used.
// refused: 4:1: "namespaces are not supported"

namespace N {
  export const a = 1;
}
export default async function main() {
  return N.a;
}