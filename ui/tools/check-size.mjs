// Fails when the built page outgrows its budget: the script at most 450 KB and 125 KB once
// Brotli-compressed as the program stores it, the stylesheet at most 25 KB.
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";

const KB = 1000;
const assets = new URL("../dist/assets/", import.meta.url).pathname;
const files = readdirSync(assets);
const budgets = [
  { ext: ".js", raw: 450 * KB, brotli: 125 * KB },
  { ext: ".css", raw: 25 * KB },
];
let failed = false;
for (const { ext, raw, brotli } of budgets) {
  const name = files.find((f) => f.endsWith(ext));
  if (!name) {
    console.error(`no ${ext} file in ${assets}`);
    failed = true;
    continue;
  }
  const data = readFileSync(join(assets, name));
  const packed = brotliCompressSync(data, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
  const over = data.length > raw || (brotli !== undefined && packed > brotli);
  console.log(`${name}: ${data.length} bytes, ${packed} Brotli${over ? "  OVER BUDGET" : ""}`);
  failed ||= over;
}
process.exit(failed ? 1 : 0);
