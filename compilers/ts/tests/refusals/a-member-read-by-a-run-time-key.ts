// A member read by a run-time key: refused, and each way out it proposes compiles.
// refused: 5:10: "`a` is read by a key known only at run time, and the engine reads a member only by a name the compiler can see: list its names in its type (`{ eu: number; us: number }`), give the key a type that lists its values (`'eu' | 'us'`), or read it in an effect of the entry function, which receives what you pass it"

export default async function main(a) {
  return a[`item-${a.n}`];
}