// The SDK namespace as a value: refused, and the way out it proposes compiles.
// refused: 6:13: "`sdk` is the '@norvane/sdk' namespace: call its functions, as in `sdk.effect(…)`"

import * as sdk from '@norvane/sdk';
export default async function main() {
  const s = sdk;
  return 1;
}