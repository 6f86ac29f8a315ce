// Text multiplied, rewritten with a number in its type as the refusal proposes.
// compiles

export default async function main(a: { qty: number; price: number }) {
  return a.qty * a.price;
}