// `Date.now()`: refused, and the way out it proposes compiles.
// refused: 5:10: "dates and clocks are not available: a program must give the same result each time it is replayed; read the time in an effect of the entry function and pass it on"

export default async function main(a) {
  return Date.now();
}