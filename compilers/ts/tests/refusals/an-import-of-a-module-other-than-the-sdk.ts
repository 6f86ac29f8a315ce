// An import of a module other than the SDK: refused.
// refused: 4:16: "only '@norvane/sdk' may be imported, not 'node:fs'"

import fs from 'node:fs';
export default async function main() {}