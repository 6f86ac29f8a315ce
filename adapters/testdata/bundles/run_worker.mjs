// Runs a generated JavaScript worker the way the cloud runs it. Each call is
// a JSON array of request bodies (texts) sent at once; for each call this
// prints one line per answer, "STATUS BODY", then the variable TOKEN as the
// worker left it.
// Usage: node [--experimental-loader <wasm_loader.mjs URL>] run_worker.mjs <worker.js> <call>...
import { pathToFileURL } from "node:url";

const [workerPath, ...calls] = process.argv.slice(2);
const worker = (await import(pathToFileURL(workerPath).href)).default;
for (const call of calls) {
  const requests = JSON.parse(call).map(
    (body) => new Request("http://worker.test/", { method: "POST", body }),
  );
  const answers = await Promise.all(requests.map((request) => worker.fetch(request)));
  for (const answer of answers) console.log(`${answer.status} ${await answer.text()}`);
  console.log(`TOKEN=${process.env.TOKEN ?? "(unset)"}`);
}
