// The message of an error object or another value destructured, rewritten as the refusal proposes.
// compiles

export default async function main(a) {
  try {
    if (a) throw new Error('bad');
    throw new Error('worse');
  } catch (e) {
    return e.message;
  }
}