// Text multiplied: refused, and each way out it proposes compiles.
// refused: 5:10: "`*` computes with numbers only, and `a.qty` is text, which the engine cannot read as a number: make it a number before it is sent, or in an effect of the entry function (`Number(s)` there)"

export default async function main(a: { qty: string; price: number }) {
  return a.qty * a.price;
}