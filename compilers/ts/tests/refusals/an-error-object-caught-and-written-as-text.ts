// An error object caught and written as text: refused, and the way out it proposes compiles.
// refused: 8:23: "`e` may hold an error object (thrown on line 3), which the engine keeps as its message: read `e.message`, or rethrow it with `throw e`"

export default async function main(a) {
  try {
    if (a) throw new Error('bad');
  } catch (e) {
    return `failed: ${e}`;
  }
}