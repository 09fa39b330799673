// The Tasks view over 1,000 tasks in Chromium, with a bridge injected into the page that answers
// every command from memory: no core, no task server, so the figures are the page's own work.
//
//   make tasks-page-bench    (also the last step of `make page-bench`; needs ui/dist)
//
// Figures, medians of QM_BENCH_RUNS (21):
// - a list answer to its 1,000 rows laid out, against the same rows' HTML set by innerHTML into a
//   fresh container right after, in the same page;
// - a keystroke in the search field to the next frame;
// - "Load more" of 50 (the first status's first page is 50 short), click to 1,000 rows laid out;
// - selecting an unseen task, click to its detail laid out and the seen map stored.
// Each figure is printed with its target and the one-minute load average after it was taken.
import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import { loadavg } from "node:os";
import { join } from "node:path";
import { loadHarness, median, ms, ROOT } from "./page_bench_common.mjs";

const RUNS = Number(process.env.QM_BENCH_RUNS ?? 21);
// A directory: a CPU profile (QM_BENCH_PROFILE) or a DevTools trace (QM_BENCH_TRACE) per figure.
const PROFILE = process.env.QM_BENCH_PROFILE;
const TRACE = process.env.QM_BENCH_TRACE;

const load = () => loadavg()[0].toFixed(2);

const SEEN_KEY = "brovan.tasks.seen";
const TASKS = 1000;
const SEEN_ENTRIES = 10000;

// Runs in the top frame before the page's own script: the native bridge's shape, answering from
// memory. Two workspaces of 1,000 tasks in 5 statuses; a seen map of 10,000 entries in which every
// other task is older than its server copy (unseen). `__qmBench.firstPage` sets how many tasks a
// status's first page holds (the page asks for 50; more gives a long list in one answer).
function benchBridge({ tasks: perWorkspace, seenEntries, seenKey }) {
  if (window !== window.top) return;
  const now = Date.now();
  const statusNames = [
    ["Backlog", "backlog", "#8a8f98"],
    ["To do", "todo", "#3b82f6"],
    ["In progress", "in_progress", "#f59e0b"],
    ["Review", "review", "#a855f7"],
    ["Done", "done", "#22c55e"],
  ];
  const statuses = statusNames.map(([name, category, color], position) => ({ id: `st-${category}`, name, color, position, category }));
  const workspaces = [
    { id: "ws-a", name: "Bench", key: "BEN", plan: "pro" },
    { id: "ws-b", name: "Operations", key: "OPS", plan: "free" },
  ];
  const words = ["quarterly", "numbers", "invoice", "review", "meeting", "follow up", "contract", "draft", "client", "release"];
  const byWorkspace = new Map();
  const seen = {};
  for (const ws of workspaces) {
    const list = [];
    for (let i = 0; i < perWorkspace; i++) {
      // Spread over two years, the newest ones today, so every date form shows.
      const updated = new Date(now - i * 17 * 3600 * 1000 - (i % 7) * 60000).toISOString();
      const created = new Date(Date.parse(updated) - 86400000).toISOString();
      const status = statuses[i % statuses.length];
      const task = {
        id: `${ws.id}-task-${String(i).padStart(4, "0")}`,
        key: `${ws.key}-${i + 1}`,
        subject: `${words[i % 10]} ${words[(i * 3) % 10]}: item ${i + 1} for the ${words[(i * 7) % 10]} of the week`,
        body: `Notes for **item ${i + 1}**.\n\n- first point\n- second point with a [link](https://example.org/${i})\n\nDone when the ${words[i % 10]} is checked.`,
        version: 1,
        workspace_id: ws.id,
        status,
        created_by: { id: "u-1", display_name: "Ana Bench" },
        created_at: created,
        updated_at: updated,
        source:
          i % 3 === 0
            ? { message_id: `<m${i}@example.org>`, from: "Someone <someone@example.org>", subject: `Re: item ${i + 1}`, date: created }
            : null,
        attachments:
          i % 4 === 0
            ? [{ id: `att-${ws.id}-${i}`, file_name: `notes-${i}.pdf`, content_type: "application/pdf", size: 20480 + i, created_at: created }]
            : [],
      };
      list.push(task);
      seen[task.id] = i % 2 === 0 ? updated : "2000-01-01T00:00:00.000Z";
    }
    byWorkspace.set(ws.id, list);
  }
  for (let n = Object.keys(seen).length; n < seenEntries; n++) seen[`gone-task-${n}`] = "2020-05-01T12:00:00.000Z";
  try {
    if (localStorage.getItem(seenKey) === null) localStorage.setItem(seenKey, JSON.stringify(seen));
  } catch {
    // The figures then say so: nothing is unseen.
  }

  const control = { firstPage: {}, lastListAnswer: 0, seenStoredAt: 0, seenStoreMs: 0, unknown: new Set() };
  // When the page stores its seen map: the end of a selection.
  const setItem = Storage.prototype.setItem;
  Storage.prototype.setItem = function (key, value) {
    const t = performance.now();
    setItem.call(this, key, value);
    if (key !== seenKey) return;
    control.seenStoredAt = performance.now();
    control.seenStoreMs = control.seenStoredAt - t;
  };

  const order = (a, b) => (a.updated_at < b.updated_at ? 1 : a.updated_at > b.updated_at ? -1 : a.id < b.id ? 1 : -1);
  const api = ({ method, path, query }) => {
    const ok = (body) => ({ status: 200, body });
    let m;
    if (method === "GET" && path === "/api/v1/me") return ok({ id: "u-1", display_name: "Ana Bench", workspaces });
    if (method === "GET" && (m = /^\/api\/v1\/workspaces\/([^/]+)\/statuses$/.exec(path))) return ok({ statuses });
    if (method === "GET" && (m = /^\/api\/v1\/workspaces\/([^/]+)\/usage$/.exec(path))) {
      const open = byWorkspace.get(decodeURIComponent(m[1])).filter((t) => t.status.category !== "done").length;
      return ok({ plan: "pro", limits: { open_tasks: { current: open, max: null } } });
    }
    if (method === "GET" && (m = /^\/api\/v1\/workspaces\/([^/]+)\/tasks$/.exec(path))) {
      const q = (query?.q ?? "").toLowerCase();
      const all = byWorkspace
        .get(decodeURIComponent(m[1]))
        .filter((t) => (!query?.status || t.status.id === query.status) && (!q || t.subject.toLowerCase().includes(q)))
        .sort(order);
      const start = query?.cursor ? Number(query.cursor) : 0;
      const size = query?.cursor ? Number(query.limit ?? 50) : (control.firstPage[query?.status] ?? control.firstPage.default ?? Number(query?.limit ?? 50));
      const end = Math.min(all.length, start + size);
      return ok({ tasks: all.slice(start, end), next_cursor: end < all.length ? String(end) : null, list: true });
    }
    if (method === "GET" && (m = /^\/api\/v1\/tasks\/([^/]+)$/.exec(path))) {
      const id = decodeURIComponent(m[1]);
      for (const list of byWorkspace.values()) {
        const t = list.find((x) => x.id === id);
        if (t) return ok(t);
      }
    }
    return { status: 404, body: { error: { code: "not_found", message: `${method} ${path}: not in the bench` } } };
  };
  const account = {
    email: "bench@example.org",
    display_name: "Bench",
    imap_host: "localhost",
    imap_port: 993,
    smtp_host: "localhost",
    smtp_port: 465,
    auth: "password",
  };
  const answers = {
    app_ready: () => null,
    list_accounts: () => [account],
    get_tasks_settings: () => ({ server_url: "https://tasks.example.org", has_token: true, last_workspace_id: "ws-a" }),
    get_image_trust: () => ({ senders: [], domains: [] }),
    list_folders: () => [{ account: account.email, name: "INBOX", display: "Inbox", role: "inbox", depth: 0, unread: 0 }],
    get_watched_folders: () => ({}),
    list_cached: () => [],
    sync_folder: () => [],
    search_messages: () => [],
    set_unread_count: () => null,
    set_tasks_workspace: () => null,
  };
  let nextId = 1;
  const bridge = {
    async invoke(cmd, args) {
      if (cmd === "tasks_api") {
        const answer = api(args);
        const list = answer.body?.list === true;
        if (list) delete answer.body.list;
        const text = JSON.stringify({ ok: answer });
        if (list) control.lastListAnswer = performance.now();
        return text;
      }
      if (!(cmd in answers)) control.unknown.add(cmd);
      return JSON.stringify({ ok: cmd in answers ? answers[cmd](args) : null });
    },
    async plugin(cmd, args) {
      if (cmd === "plugin:window|set_title") document.title = String(args.title);
      return JSON.stringify({ ok: null });
    },
    listen() {
      return nextId++;
    },
    unlisten() {},
  };
  Object.defineProperty(window, "__QUILLMERE__", { value: Object.freeze(bridge) });

  const rows = () => document.querySelectorAll(".task-row");
  Object.defineProperty(window, "__qmBench", {
    value: {
      control,
      rows,
      /** Resolves, once `test()` holds after a change, with the time after a forced layout. */
      laidOut(test) {
        return new Promise((resolve) => {
          const check = () => {
            if (!test()) return false;
            observer.disconnect();
            void document.body.offsetHeight;
            resolve(performance.now());
            return true;
          };
          const observer = new MutationObserver(check);
          observer.observe(document, { childList: true, subtree: true, characterData: true, attributes: true });
          check();
        });
      },
      settle: () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r, 30)))),
    },
  });
  // Keystroke to the frame that follows it.
  const keys = [];
  window.__qmBench.keys = keys;
  window.addEventListener(
    "keydown",
    (e) => {
      if (e.key.length !== 1) return;
      const at = e.timeStamp;
      requestAnimationFrame(() => keys.push(performance.now() - at));
    },
    true,
  );
}

async function profiled(page, name, run) {
  if (TRACE) {
    mkdirSync(TRACE, { recursive: true });
    const browser = page.context().browser();
    await browser.startTracing(page, { path: join(TRACE, `${name}.json`), screenshots: false });
    try {
      return await run();
    } finally {
      await browser.stopTracing();
    }
  }
  if (!PROFILE) return run();
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Profiler.enable");
  await cdp.send("Profiler.setSamplingInterval", { interval: 100 });
  await cdp.send("Profiler.start");
  try {
    return await run();
  } finally {
    const { profile } = await cdp.send("Profiler.stop");
    mkdirSync(PROFILE, { recursive: true });
    writeFileSync(join(PROFILE, `${name}.cpuprofile`), JSON.stringify(profile));
    await cdp.detach();
  }
}

async function main() {
  if (!existsSync(join(ROOT, "ui/dist/index.html"))) {
    throw new Error("ui/dist is missing: npm --prefix ui ci && npm --prefix ui run build");
  }
  const h = await loadHarness();
  const [browser, dist] = await Promise.all([h.launchBrowser(), h.serveDist()]);
  try {
    const ctx = await browser.newContext({ viewport: { width: 1200, height: 800 } });
    await ctx.addInitScript(benchBridge, { tasks: TASKS, seenEntries: SEEN_ENTRIES, seenKey: SEEN_KEY });
    const page = await ctx.newPage();
    page.on("console", (m) => m.type() === "error" && console.log(`[page] ${m.text()}`));
    page.on("pageerror", (e) => console.log(`[page] ${e.message}`));
    await page.goto(dist.url);

    // Every status's whole list in one answer: 1,000 rows under "All".
    await page.evaluate(() => (window.__qmBench.control.firstPage = { default: 1000 }));
    await page.getByRole("navigation", { name: "Folders" }).getByRole("button", { name: /Tasks/ }).click();
    const list = page.getByRole("region", { name: "Tasks" });
    await list.getByRole("group", { name: "Show" }).getByRole("button", { name: "All" }).click();
    await page.waitForFunction((n) => window.__qmBench.rows().length === n, TASKS);
    await page.evaluate(() => window.__qmBench.settle());

    // Answer → rows: each run switches workspace (the list empties, then loads afresh), then sets
    // the HTML it rendered into a fresh container beside it.
    const answers = [];
    const floors = [];
    const ratios = [];
    const workspace = page.getByRole("combobox", { name: "Workspace" });
    await profiled(page, "answer", async () => {
      for (let i = 0; i < RUNS; i++) {
        const [ws, key] = i % 2 === 0 ? ["ws-b", "OPS-"] : ["ws-a", "BEN-"];
        await page.evaluate(
          ({ key, n }) => {
            const b = window.__qmBench;
            b.control.lastListAnswer = 0;
            b.pending = b.laidOut(() => b.rows().length === n && b.rows()[0].querySelector(".task-key").textContent.startsWith(key));
          },
          { key, n: TASKS },
        );
        await workspace.selectOption(ws);
        const [took, floor] = await page.evaluate(async () => {
          const b = window.__qmBench;
          const done = await b.pending;
          const took = done - b.control.lastListAnswer;
          await b.settle();
          const pane = document.querySelector("section.tasks-list");
          const html = pane.outerHTML;
          const { width, height } = pane.getBoundingClientRect();
          const box = document.createElement("div");
          box.style.cssText = `position:absolute;left:0;top:0;width:${width}px;height:${height}px;display:flex;z-index:-1`;
          const t = performance.now();
          box.innerHTML = html;
          pane.parentElement.append(box);
          void document.body.offsetHeight;
          const floor = performance.now() - t;
          box.remove();
          await b.settle();
          return [took, floor];
        });
        answers.push(took);
        floors.push(floor);
        ratios.push(took / floor);
      }
    });

    const loads = { answer: load() };
    // Typing over the 1,000 rows: keys 40 ms apart, below the search delay, so only the field moves.
    const field = list.getByRole("textbox", { name: "Search tasks" });
    await field.click();
    await page.evaluate(() => window.__qmBench.keys.splice(0));
    await profiled(page, "keys", () => page.keyboard.type("numbers for the week!".padEnd(RUNS, "x").slice(0, RUNS), { delay: 40 }));
    await page.waitForFunction((n) => window.__qmBench.keys.length >= n, RUNS);
    const keys = await page.evaluate(() => window.__qmBench.keys.splice(0));
    loads.keys = load();
    await field.press("Escape");
    // The same in a bare field added to the page: what this machine's frames cost without the view.
    await page.evaluate(() => {
      const bare = document.createElement("input");
      bare.id = "bench-bare";
      bare.style.cssText = "position:fixed;left:0;bottom:0;z-index:10";
      document.body.append(bare);
    });
    await page.locator("#bench-bare").click();
    await page.keyboard.type("x".repeat(RUNS), { delay: 40 });
    await page.waitForFunction((n) => window.__qmBench.keys.length >= n, RUNS);
    const bareKeys = await page.evaluate(() => {
      document.getElementById("bench-bare").remove();
      return window.__qmBench.keys.splice(0);
    });
    await page.waitForFunction((n) => window.__qmBench.rows().length === n, TASKS);
    await page.evaluate(() => window.__qmBench.settle());

    // "Load more": the first status's first page is 50 short, so its "Load more" brings the list
    // to 1,000 rows; "Refresh" puts it back before each run.
    await page.evaluate((n) => (window.__qmBench.control.firstPage = { default: n, "st-backlog": n / 5 - 50 }), TASKS);
    const refresh = page.getByRole("button", { name: "Refresh" });
    const mores = [];
    await profiled(page, "more", async () => {
      for (let i = 0; i < RUNS; i++) {
        await refresh.click();
        await page.waitForFunction((n) => window.__qmBench.rows().length === n - 50 && document.querySelector(".load-more"), TASKS);
        mores.push(
          await page.evaluate(async (n) => {
            const b = window.__qmBench;
            await b.settle();
            const done = b.laidOut(() => b.rows().length === n);
            const t = performance.now();
            document.querySelector(".load-more").click();
            return (await done) - t;
          }, TASKS),
        );
      }
    });

    // Selecting: each run an unseen row not chosen before, click to its detail laid out and the
    // seen map stored.
    loads.more = load();
    const selects = [];
    const setItems = [];
    await profiled(page, "select", async () => {
      for (let i = 0; i < RUNS; i++) {
        const [took, setItem] = await page.evaluate(async (i) => {
            const b = window.__qmBench;
            await b.settle();
            const row = document.querySelectorAll(".task-row.unseen")[i * 7];
            if (!row) throw new Error("no unseen row left: the seen map was not read");
            const key = row.querySelector(".task-key").textContent;
            const t = performance.now();
            const shown = b.laidOut(() => document.querySelector('section[aria-label="Task"] .task-key')?.textContent === key);
            row.click();
            const detail = await shown;
            await new Promise((resolve) => {
              const poll = () => (b.control.seenStoredAt > t ? resolve() : setTimeout(poll, 1));
              poll();
            });
            return [Math.max(detail, b.control.seenStoredAt) - t, b.control.seenStoreMs];
          }, i);
        selects.push(took);
        setItems.push(setItem);
      }
    });
    loads.select = load();
    const unknown = await page.evaluate(() => [...window.__qmBench.control.unknown]);

    const ratio = median(ratios);
    const figures = [
      [
        "answer",
        `answer → ${TASKS} rows laid out, × floor`,
        ratio,
        2,
        `${ratio.toFixed(2)}×: ${ms(median(answers))} against innerHTML ${ms(median(floors))}`,
        "≤ 2×",
      ],
      [
        "keys",
        "search keystroke → next frame",
        median(keys),
        16,
        `${ms(median(keys))}, worst ${ms(Math.max(...keys))} of ${keys.length}; a bare field ${ms(median(bareKeys))}`,
        "≤ 16 ms",
      ],
      ["more", `"Load more" of 50 → ${TASKS} rows laid out`, median(mores), 30, ms(median(mores)), "≤ 30 ms"],
      [
        "select",
        "select a task → detail laid out, seen map stored",
        median(selects),
        50,
        `${ms(median(selects))}, of which localStorage.setItem ${ms(median(setItems))}`,
        "≤ 50 ms",
      ],
    ];
    let failed = 0;
    console.log(`tasks page bench, ${TASKS} tasks in 5 statuses, seen map of ${SEEN_ENTRIES}, medians of ${RUNS}:`);
    for (const [phase, name, value, target, shown, how] of figures) {
      const ok = value <= target;
      if (!ok) failed++;
      console.log(`  ${ok ? "ok  " : "SLOW"} ${name}: ${shown} (target ${how}; load ${loads[phase]})`);
    }
    if (unknown.length) console.log(`  (answered null to: ${unknown.join(", ")})`);
    process.exitCode = failed ? 1 : 0;
  } finally {
    await browser.close();
    await dist.close();
  }
}

await main();
