// A top-level constant assigned: refused, and the way out it proposes compiles.
// refused: 6:3: "`RATES` is a top-level constant and cannot be assigned: copy it into a `let` inside the function (`let rates = RATES;`)"

const RATES = { eu: [0.2, 0.1] };
export default async function main(a) {
  RATES = {};
}