// The message of a caught value that may be no error: refused, and the way out it proposes compiles.
// refused: 11:12: "`e.message` reads an error's message, but this `catch` may also receive a value that is no error (thrown on line 2): throw an error there, as in `throw new Error('…')`"

function check(a) {
  if (a > 1) throw 'too big';
}
export default async function main(a) {
  try {
    check(a);
  } catch (e) {
    return e.message;
  }
}