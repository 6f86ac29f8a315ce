// The SDK namespace as a value, rewritten as the refusal proposes.
// compiles

import * as sdk from '@norvane/sdk';
export default async function main() {
  return await sdk.effect('k', () => 1);
}