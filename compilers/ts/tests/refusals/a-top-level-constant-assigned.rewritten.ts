// A top-level constant assigned, rewritten as the refusal proposes.
// compiles

const RATES = { eu: [0.2, 0.1] };
export default async function main(a) {
  let rates = RATES;
  rates = {};
  return rates;
}