// A default import of the SDK, rewritten as the refusal proposes.
// compiles

import { effect } from '@norvane/sdk';
export default async function main() {
  return 1;
}