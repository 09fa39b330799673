import { existsSync, readdirSync, readFileSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { expect, it } from "vitest";

const SRC = resolve(dirname(fileURLToPath(import.meta.url)), "../../src");

function modules(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? modules(join(dir, e.name)) : /\.tsx?$/.test(e.name) ? [join(dir, e.name)] : [],
  );
}

/** Relative imports that run at load time; type-only imports leave nothing behind. */
function imports(file: string): string[] {
  const text = readFileSync(file, "utf8");
  const found: string[] = [];
  for (const m of text.matchAll(/^\s*(?:import|export)\s+(type\s+)?[^;]*?from\s+"(\.[^"]+)"/gms)) {
    if (m[1]) continue;
    const base = resolve(dirname(file), m[2]);
    const target = [`${base}.ts`, `${base}.tsx`, join(base, "index.ts")].find((p) => existsSync(p));
    if (target) found.push(target);
  }
  return found;
}

// A cycle makes the order of module start-up decide whether a binding is ready when first used.
it("the page's modules import each other in one direction only", () => {
  const files = modules(SRC);
  expect(files.length).toBeGreaterThan(0);
  const graph = new Map(files.map((f) => [f, imports(f)]));
  const cycles: string[] = [];
  const mark = new Map<string, "open" | "done">();
  const visit = (file: string, path: string[]) => {
    mark.set(file, "open");
    path.push(file);
    for (const next of graph.get(file) ?? []) {
      if (mark.get(next) === "open") cycles.push([...path.slice(path.indexOf(next)), next].map((p) => relative(SRC, p)).join(" → "));
      else if (!mark.has(next)) visit(next, path);
    }
    path.pop();
    mark.set(file, "done");
  };
  for (const f of files) if (!mark.has(f)) visit(f, []);
  expect(cycles).toEqual([]);
});
