// `instanceof` of one of two error classes a catch receives, rewritten as the refusal proposes.
// compiles

class Missing extends Error {}
class Late extends Error {}
export default async function main(a) {
  try {
    if (a) throw new Missing('m');
  } catch (e) {
    return 0;
  }
  try {
    throw new Late('l');
  } catch (e) {
    if (e instanceof Late) return 1;
  }
}