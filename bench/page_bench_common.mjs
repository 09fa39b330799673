// What the page benches share: the e2e harness (browser launch, the server of ui/dist, the core)
// and their statistics.
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";

export const ROOT = new URL("..", import.meta.url).pathname;

// The harness is TypeScript: transpiled next to the page's packages, which it imports.
export async function loadHarness() {
  const require = createRequire(join(ROOT, "ui/package.json"));
  const ts = require("typescript");
  const source = readFileSync(join(ROOT, "ui/e2e/harness.ts"), "utf8");
  const { outputText } = ts.transpileModule(source, {
    compilerOptions: { module: ts.ModuleKind.ESNext, target: ts.ScriptTarget.ES2022 },
  });
  const out = join(ROOT, "ui/node_modules/.cache/qm-page-bench/harness.mjs");
  mkdirSync(dirname(out), { recursive: true });
  // import.meta.url points the harness at ui/dist and tests/: keep its place in the tree.
  writeFileSync(out, outputText.replaceAll("import.meta.url", JSON.stringify(new URL("../ui/e2e/harness.ts", import.meta.url).href)));
  return import(out);
}

export const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
export const ms = (x) => `${x.toFixed(1)} ms`;
