// An error object or another value written as text: refused, and the way out it proposes compiles.
// refused: 9:23: "`e` may hold an error object (thrown on line 3), which the engine keeps as its message, or a value that is no error (thrown on line 4): throw an error there too, as in `throw new Error('…')`, and read `e.message`"

export default async function main(a) {
  try {
    if (a) throw new Error('bad');
    throw 'worse';
  } catch (e) {
    return `failed: ${e}`;
  }
}