// An error object caught and written as text, rewritten as the refusal proposes.
// compiles

export default async function main(a) {
  try {
    if (a) throw new Error('bad');
  } catch (e) {
    return `failed: ${e.message}`;
  }
}