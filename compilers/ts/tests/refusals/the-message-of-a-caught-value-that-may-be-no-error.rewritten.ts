// The message of a caught value that may be no error, rewritten as the refusal proposes.
// compiles

function check(a) {
  if (a > 1) throw new Error('too big');
}
export default async function main(a) {
  try {
    check(a);
  } catch (e) {
    return e.message;
  }
}