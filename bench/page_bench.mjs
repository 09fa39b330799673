// The page over a seeded mailbox in Chromium against the real core: start, folder switch, typing
// a search and opening a cached HTML message, each against its round-trip floor measured in the
// same run from a blank page. Painted = two animation frames after the last row exists; medians
// of QM_BENCH_RUNS (20).
//
//   make page-bench    (builds the program and the page; Dovecot and a keyring of its own)
//
// Needs build/bench/page_seed and build/tests/support/qm_command_host (QM_COMMAND_HOST and
// QM_PAGE_SEED name others) and ui/dist.
import { spawnSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { loadHarness, median, ms, ROOT } from "./page_bench_common.mjs";

const RUNS = Number(process.env.QM_BENCH_RUNS ?? 20);
const ROWS = Number(process.env.QM_BENCH_MESSAGES ?? 500);
process.env.QM_COMMAND_HOST ??= join(ROOT, "build/tests/support/qm_command_host");

const p95 = (xs) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.ceil(xs.length * 0.95) - 1)];

// In every document before the page's own script: waiting for rows (or a frame) to be painted,
// and the time from each keystroke to the frame that shows it.
function benchProbe(rows) {
  const rowsOf = () => document.querySelectorAll('ul[aria-label="Messages"]:not([hidden]) > li').length;
  const afterFrames = (n, done) => (n === 0 ? done(performance.now()) : requestAnimationFrame(() => afterFrames(n - 1, done)));
  const keys = [];
  // Message frames that have loaded; a frame's load event reaches the document in its capture phase.
  const loadedFrames = new WeakSet();
  document.addEventListener("load", (e) => e.target instanceof HTMLIFrameElement && loadedFrames.add(e.target), true);
  window.addEventListener(
    "keydown",
    (e) => {
      // Typed characters only: Escape back to the folder is a list change, not typing.
      if (e.key.length !== 1) return;
      const at = e.timeStamp;
      requestAnimationFrame(() => keys.push(performance.now() - at));
    },
    true,
  );
  Object.defineProperty(window, "__qmBench", {
    value: {
      keys,
      /** Resolves with the time two frames after `test()` first holds, checked on every change. */
      painted(test) {
        return new Promise((resolve) => {
          const check = () => {
            if (!test()) return false;
            observer.disconnect();
            afterFrames(2, resolve);
            return true;
          };
          const observer = new MutationObserver(check);
          observer.observe(document, { childList: true, subtree: true, characterData: true, attributes: true });
          check();
        });
      },
      rowsOf,
      /** Resolves once every message frame has loaded and every call has answered. */
      settled() {
        return new Promise((resolve) => {
          const poll = () => {
            const frames = [...document.querySelectorAll('iframe[title="Message content"]')];
            const calls = window.__qmCalls.filter((c) => c.kind === "invoke");
            if (frames.every((f) => loadedFrames.has(f)) && calls.every((c) => c.done !== undefined)) afterFrames(2, resolve);
            else setTimeout(poll, 10);
          };
          poll();
        });
      },
    },
  });
  // Watched from the document's start, so a fast start is not missed.
  window.__qmBench.started = window.__qmBench.painted(() => rowsOf() >= rows);
}

async function main() {
  const h = await loadHarness();
  const { port, users, password } = h.dovecot();
  const user = users[0];
  const dir = mkdtempSync(join(tmpdir(), "qm-page-bench-"));
  const cache = join(dir, "cache");
  const seed = spawnSync(process.env.QM_PAGE_SEED ?? join(ROOT, "build/bench/page_seed"), {
    env: { ...process.env, XDG_CACHE_HOME: cache, QM_BENCH_MESSAGES: String(ROWS) },
    stdio: "inherit",
  });
  if (seed.status !== 0) throw new Error("page_seed failed");

  const core = await h.startCore({
    accounts: [{ email: user, imap_host: "localhost", imap_port: port, smtp_host: "localhost", smtp_port: 465 }],
    passwords: { [user]: password },
    env: { XDG_CACHE_HOME: cache },
  });
  // Chromium gives each sandboxed frame a process of its own, started anew for every message
  // opened; the program's engine keeps the frame in the page's process, as this does.
  const [browser, dist] = await Promise.all([h.launchBrowser(["--disable-features=IsolateSandboxedIframes"]), h.serveDist()]);
  try {
    const page = await h.openPage(browser, { core, dist: dist.url });
    await page.context().addInitScript(benchProbe, ROWS);
    // The first page's sync, like every start's below, ends before anything is timed.
    const syncDone = () =>
      page.waitForFunction(() => window.__qmCalls.some((c) => c.cmd === "sync_folder" && c.done), null, { timeout: 60_000 });
    await syncDone();
    const inbox = { account: user, folder: "INBOX" };

    // The floors, from a blank page on loopback with the same bridge.
    const blankServer = createServer((_, res) => {
      res.writeHead(200, { "Content-Type": "text/html" });
      res.end("<!doctype html><title>blank</title>");
    });
    await new Promise((r) => blankServer.listen(0, "127.0.0.1", r));
    await page.goto(`http://127.0.0.1:${blankServer.address().port}/`);
    const floors = await page.evaluate(
      async ({ inbox, runs }) => {
        const bridge = window.__QUILLMERE__;
        const time = async (cmd, args) => {
          const t = performance.now();
          const text = await bridge.invoke(cmd, args);
          const answer = JSON.parse(text);
          if (!("ok" in answer)) throw new Error(`${cmd}: ${text}`);
          return [performance.now() - t, answer.ok];
        };
        // The engine's own part of opening: a sandboxed frame given the newsletter's HTML as its
        // source document (and an empty one), from insertion to its load, without the page.
        const frameLoad = (doc) =>
          new Promise((resolve) => {
            const f = document.createElement("iframe");
            f.setAttribute("sandbox", "allow-scripts");
            f.style.cssText = "width:600px;height:600px;border:0";
            f.srcdoc = doc;
            const t = performance.now();
            f.addEventListener("load", () => (f.remove(), resolve(performance.now() - t)), { once: true });
            document.body.appendChild(f);
          });
        const out = { start: [], listCached: [], archive: [], search: [], open: [], frame: [], emptyFrame: [] };
        for (let i = 0; i < runs; i++) {
          const [ready] = await time("app_ready", {});
          const [accounts] = await time("list_accounts", {});
          const [list, rows] = await time("list_cached", inbox);
          out.start.push(ready + accounts + list);
          out.listCached.push(list);
          out.archive.push((await time("list_cached", { ...inbox, folder: "Archive" }))[0]);
          out.search.push((await time("search_messages", { query: "zephyr" }))[0]);
          const newsletter = rows.find((m) => m.subject === "Weekly newsletter");
          const [openTime, view] = await time("open_message", { ...newsletter });
          out.open.push(openTime);
          out.frame.push(await frameLoad(`<!DOCTYPE html><html><head><meta charset="utf-8"></head><body>${view.html}</body></html>`));
          out.emptyFrame.push(await frameLoad("<!DOCTYPE html><html><head></head><body></body></html>"));
        }
        return out;
      },
      { inbox, runs: RUNS },
    );
    blankServer.close();

    // Start: navigation to INBOX's rows painted. The program starts once: each start waits for the
    // sync the last one began, which would otherwise hold the core while the next page starts,
    // and begins from a blank document, so that taking down the last page's 500 rows is not timed.
    const start = [];
    for (let i = 0; i < RUNS; i++) {
      await page.goto("about:blank");
      await page.goto(dist.url);
      start.push(await page.evaluate(() => window.__qmBench.started));
      await syncDone();
    }

    // Folder switch: click to the other folder's rows painted; then its sync's equal answer to
    // the next frame.
    const switches = [];
    const syncPaints = [];
    for (let i = 0; i < RUNS; i++) {
      const target = i % 2 === 0 ? { name: "Archive", heading: "Archive" } : { name: "INBOX", heading: "Inbox" };
      const [took, sync] = await page.evaluate(
        async ({ target, n }) => {
          const button = document.querySelector(`nav[aria-label="Folders"] button[title="${target.name}"]`);
          const heading = () => document.querySelector("h1")?.textContent === target.heading;
          const before = window.__qmCalls.length;
          const t = performance.now();
          button.click();
          const painted = await window.__qmBench.painted(() => heading() && window.__qmBench.rowsOf() >= n);
          const syncCall = await new Promise((resolve) => {
            const poll = () => {
              const c = window.__qmCalls.slice(before).find((x) => x.cmd === "sync_folder" && x.done);
              c ? resolve(c) : setTimeout(poll, 5);
            };
            poll();
          });
          // The frame after the answer: the page's work on an equal list delays nothing more.
          const frame = await new Promise((r) => requestAnimationFrame(() => r(performance.now())));
          return [painted - t, Math.max(0, frame - syncCall.done)];
        },
        { target, n: ROWS },
      );
      switches.push(took);
      syncPaints.push(sync);
    }

    // The rest over INBOX, which holds the newsletter.
    if (RUNS % 2 === 1) {
      await page.locator('nav[aria-label="Folders"] button[title="INBOX"]').click();
      await page.waitForFunction(() => document.querySelector("h1")?.textContent === "Inbox");
      await page.evaluate((n) => window.__qmBench.painted(() => window.__qmBench.rowsOf() >= n), ROWS);
    }

    // Typing over the rows: keystroke to its frame, and the last key to 200 results painted.
    const field = page.getByRole("textbox", { name: "Search all mail" });
    const searches = [];
    await page.evaluate(() => window.__qmBench.keys.splice(0));
    for (let i = 0; i < RUNS; i++) {
      await field.fill("");
      await field.click();
      // The first key follows the click as the keys follow each other: typed a millisecond after
      // the click, it would wait out the frame interval that the click's own frame began.
      await page.waitForTimeout(60);
      const done = page.evaluate(() => {
        let last = 0;
        window.addEventListener("keydown", (e) => (last = e.timeStamp), { capture: true });
        return window.__qmBench
          .painted(() => document.querySelector("h1")?.textContent === "Search" && window.__qmBench.rowsOf() === 200)
          .then((t) => t - last);
      });
      await page.keyboard.type("zephyr", { delay: 60 });
      searches.push(await done);
      await field.press("Escape");
      await page.evaluate((n) => window.__qmBench.painted(() => window.__qmBench.rowsOf() >= n), ROWS);
    }
    const keys = await page.evaluate(() => window.__qmBench.keys.slice());

    // Open the cached newsletter: click to the frame's load, each time a new frame.
    const opens = [];
    for (let i = 0; i < RUNS; i++) {
      const other = page.getByRole("list", { name: "Messages" }).getByRole("listitem").nth(1).getByRole("button").first();
      await other.click();
      await page.getByRole("heading", { level: 2 }).first().waitFor();
      // The other message's frame and its read mark are done with before the timed click.
      await page.evaluate(() => window.__qmBench.settled());
      opens.push(
        await page.evaluate(() => {
          const row = [...document.querySelectorAll('ul[aria-label="Messages"]:not([hidden]) > li button')].find((b) =>
            b.textContent.includes("Weekly newsletter"),
          );
          return new Promise((resolve) => {
            const t = performance.now();
            const observer = new MutationObserver(() => {
              const frame = document.querySelector('iframe[title="Message content"]');
              if (!frame || frame.dataset.benchSeen) return;
              frame.dataset.benchSeen = "1";
              observer.disconnect();
              frame.addEventListener("load", () => resolve(performance.now() - t), { once: true });
            });
            document.querySelectorAll('iframe[title="Message content"]').forEach((f) => (f.dataset.benchSeen = "1"));
            observer.observe(document, { childList: true, subtree: true });
            row.click();
          });
        }),
      );
    }

    const floorStart = median(floors.start);
    const listRt = median(floors.archive.concat(floors.listCached));
    const searchRt = median(floors.search);
    const openRt = median(floors.open);
    const figures = [
      ["start: navigation → rows painted", median(start), floorStart + 150, `floor ${ms(floorStart)} + 150 ms`],
      ["folder switch: click → rows painted", median(switches), listRt + 50, `list_cached ${ms(listRt)} + 50 ms`],
      ["folder switch: equal sync answer → next frame", median(syncPaints), 10, "10 ms"],
      ["typing: keystroke → frame, p95", p95(keys), 16, `16 ms; median ${ms(median(keys))} of ${keys.length}`],
      ["typing: last key → 200 results painted", median(searches), 200 + searchRt + 50, `200 ms + search ${ms(searchRt)} + 50 ms`],
      ["open 50 KB HTML: click → frame load", median(opens), Math.min(openRt + 50, 100), `open_message ${ms(openRt)} + 50 ms, < 100 ms`],
    ];
    let failed = 0;
    console.log(`page bench over ${ROWS} rows, medians of ${RUNS}:`);
    for (const [name, value, target, how] of figures) {
      const ok = value <= target;
      if (!ok) failed++;
      console.log(`  ${ok ? "ok  " : "SLOW"} ${name}: ${ms(value)} (target ≤ ${ms(target)}: ${how})`);
    }
    console.log(
      `  (engine alone: a sandboxed source-document frame of the newsletter loads in ${ms(median(floors.frame))}, an empty one in ${ms(median(floors.emptyFrame))})`,
    );
    process.exitCode = failed ? 1 : 0;
  } finally {
    await browser.close();
    await Promise.all([dist.close(), core.stop()]);
    rmSync(dir, { recursive: true, force: true });
  }
}

await main();
