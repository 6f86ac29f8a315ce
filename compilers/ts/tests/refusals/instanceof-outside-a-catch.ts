// `instanceof` outside a catch: refused.
// refused: 5:10: "`instanceof` applies only to what a `catch` received and an error class, as in `e instanceof NotFoundError`"

export default async function main(a) {
  return a instanceof Error;
}