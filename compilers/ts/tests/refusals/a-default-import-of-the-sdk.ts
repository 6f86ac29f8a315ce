// A default import of the SDK: refused, and the way out it proposes compiles.
// refused: 4:8: "'@norvane/sdk' has no default export: import its functions by name"

import sdk from '@norvane/sdk';
export default async function main() {
  return 1;
}