// `instanceof` of one of two error classes a catch receives: refused, and the way out it proposes compiles.
// refused: 11:9: "`e instanceof Late` cannot be decided here: the engine keeps an error as its message, so this `catch` cannot tell the `Late` thrown on line 6 from the rest of what it receives; give each kind of error its own `try … catch` around the calls that throw it"

class Missing extends Error {}
class Late extends Error {}
export default async function main(a) {
  try {
    if (a) throw new Missing('m');
    throw new Late('l');
  } catch (e) {
    if (e instanceof Late) return 1;
  }
}