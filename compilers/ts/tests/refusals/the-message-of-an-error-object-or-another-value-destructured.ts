// The message of an error object or another value destructured: refused, and the way out it proposes compiles.
// refused: 8:12: "the caught value may hold an error object (thrown on line 3), which the engine keeps as its message, or a value that is no error (thrown on line 4): throw an error there too, as in `throw new Error('…')`, and name it, as in `catch (e)`, and read `e.message`"

export default async function main(a) {
  try {
    if (a) throw new Error('bad');
    throw 'worse';
  } catch ({ message }) {
    return message;
  }
}