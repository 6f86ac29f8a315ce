// Stands in for the cloud's module loading: importing a ".wasm" file gives
// its compiled WebAssembly.Module as the default export.
export async function resolve(specifier, context, nextResolve) {
  if (!specifier.endsWith(".wasm")) return nextResolve(specifier, context);
  return { url: new URL(specifier, context.parentURL).href, shortCircuit: true };
}

export async function load(url, context, nextLoad) {
  if (!url.endsWith(".wasm")) return nextLoad(url, context);
  const source =
    'import { readFileSync } from "node:fs";\n' +
    `export default new WebAssembly.Module(readFileSync(new URL(${JSON.stringify(url)})));\n`;
  return { format: "module", source, shortCircuit: true };
}
