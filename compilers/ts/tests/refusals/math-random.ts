// `Math.random`: refused, and the way out it proposes compiles.
// refused: 5:10: "`Math.random` is not available: a program must give the same result each time it is replayed; draw the random number in an effect of the entry function"

export default async function main(a) {
  return Math.random() < a;
}