// An error object or another value written as text, rewritten as the refusal proposes.
// compiles

export default async function main(a) {
  try {
    if (a) throw new Error('bad');
    throw new Error('worse');
  } catch (e) {
    return `failed: ${e.message}`;
  }
}