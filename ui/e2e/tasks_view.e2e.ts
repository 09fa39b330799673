import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { calls, dovecot, launchBrowser, openPage, serveDist, startCore, type Core } from "./harness";
import { startFakeTasks, type FakeTasks } from "./fake_tasks";
import { connectTasks } from "./tasks_page";

let browser: Browser;
let core: Core;
let dist: Awaited<ReturnType<typeof serveDist>>;
let tasks: FakeTasks;

const { port, users, password } = dovecot();

beforeAll(async () => {
  const account = { email: users[0], imap_host: "localhost", imap_port: port, smtp_host: "localhost", smtp_port: 465 };
  [browser, core, dist, tasks] = await Promise.all([
    launchBrowser(),
    startCore({ accounts: [account], passwords: { [users[0]]: password }, ownKeyring: true }),
    serveDist(),
    startFakeTasks(),
  ]);
});
afterAll(async () => {
  await browser?.close();
  await Promise.all([core?.stop(), dist?.close(), tasks?.stop()]);
});
beforeEach(() => tasks.control("POST", "reset"));

const connect = (page: Page) => connectTasks(page, tasks);

async function showTasks(page: Page) {
  await page.getByRole("navigation", { name: "Folders" }).getByRole("button", { name: /Tasks/ }).click();
  return page.getByRole("region", { name: "Tasks" });
}

const stamp = (i: number) => `2024-02-${String(1 + (i % 28)).padStart(2, "0")}T10:00:${String(i % 60).padStart(2, "0")}.000Z`;

/** A change made on another device, straight through the API. */
async function changeOnServer(id: string, change: Record<string, unknown>) {
  const headers = { Authorization: `Bearer ${tasks.token}`, "Content-Type": "application/json" };
  const task = await (await fetch(`${tasks.url}/api/v1/tasks/${id}`, { headers })).json();
  const res = await fetch(`${tasks.url}/api/v1/tasks/${id}`, {
    method: "PATCH",
    headers,
    body: JSON.stringify({ ...change, version: task.version }),
  });
  expect(res.status).toBe(200);
}

describe("the Tasks view against the fake task server", () => {
  it("groups 120 tasks, loads more until the + goes, and filters", async () => {
    const seeded = [
      ...Array.from({ length: 60 }, (_, i) => ({ subject: `Open ${i}`, status_id: "st-open", updated_at: stamp(i) })),
      ...Array.from({ length: 40 }, (_, i) => ({ subject: `Doing ${i}`, status_id: "st-doing", updated_at: stamp(i) })),
      ...Array.from({ length: 20 }, (_, i) => ({ subject: `Done ${i}`, status_id: "st-done", updated_at: stamp(i) })),
    ];
    await tasks.control("POST", "seed", { tasks: seeded });
    const page = await openPage(browser, { core, dist: dist.url });
    await connect(page);
    const list = await showTasks(page);
    const heading = (name: string) => list.locator(".task-group-heading", { hasText: name });
    await expect.poll(() => heading("Open").locator(".count").textContent()).toBe("50+");
    expect(await heading("Doing").locator(".count").textContent()).toBe("40");
    expect(await heading("Done").count()).toBe(0);
    await list.getByRole("button", { name: "Load more" }).click();
    await expect.poll(() => heading("Open").locator(".count").textContent(), { timeout: 20_000 }).toBe("60");
    expect(await list.getByRole("button", { name: "Load more" }).count()).toBe(0);
    expect(await list.locator(".task-row").count()).toBe(100);
    await list.getByRole("group", { name: "Show" }).getByRole("button", { name: "Done" }).click();
    await expect.poll(() => heading("Done").locator(".count").textContent(), { timeout: 20_000 }).toBe("20");
    expect(await heading("Open").count()).toBe(0);
    await page.context().close();
  });

  it("creates a task, edits reach the server, a change from elsewhere conflicts until reloaded", async () => {
    const page = await openPage(browser, { core, dist: dist.url });
    await connect(page);
    const list = await showTasks(page);
    await list.getByRole("button", { name: "New task" }).click();
    const pane = page.getByRole("region", { name: "Task" });
    await pane.getByLabel("Subject").fill("Call the bank");
    await pane.getByRole("button", { name: "Create task" }).click();
    await page.getByRole("status").getByText(/^Created WS-/).waitFor();
    const state = () => tasks.control<{ tasks: { id: string; subject: string; status_id: string; body: string }[] }>("GET", "state");
    const [made] = (await state()).tasks;
    expect(made.subject).toBe("Call the bank");

    await pane.getByLabel("Subject").fill("Call the bank today");
    await pane.getByLabel("Subject").press("Enter");
    await expect.poll(async () => (await state()).tasks[0].subject).toBe("Call the bank today");

    await changeOnServer(made.id, { body: "Changed elsewhere" });
    await pane.getByLabel("Status").selectOption("st-doing");
    await expect.poll(() => pane.getByRole("alert").textContent()).toContain("Changed on another device.");
    await pane.getByRole("button", { name: "Reload" }).click();
    await pane.getByText("Changed elsewhere").waitFor();
    await pane.getByLabel("Status").selectOption("st-doing");
    await expect.poll(async () => (await state()).tasks[0].status_id).toBe("st-doing");
    expect((await state()).tasks[0].body).toBe("Changed elsewhere");
    await page.context().close();
  });

  it("a hostile description runs nothing, loads nothing and opens only web and mail links", async () => {
    const body = [
      "<script>window.canary = 1</script>",
      "",
      '<img src="http://127.0.0.1:9/x.png" onerror="window.canary = 2">',
      "",
      '[js](javascript:window.canary=3) [ent](&#106;avascript:window.canary=4) [file](file:///etc/passwd)',
      "[web](https://e.example/a) [mail](mailto:jo@e.example) [chat](xmpp:jo@e.example)",
      "",
      "![tracker](http://127.0.0.1:9/t.png)",
    ].join("\n");
    await tasks.control("POST", "seed", { tasks: [{ subject: "Hostile", body, updated_at: stamp(1) }] });
    const page = await openPage(browser, { core, dist: dist.url });
    const requested: string[] = [];
    page.on("request", (r) => requested.push(r.url()));
    await connect(page);
    const list = await showTasks(page);
    await list.locator(".task-row").first().click();
    const pane = page.getByRole("region", { name: "Task" });
    await pane.getByText("[image: tracker]").waitFor();
    for (const name of ["js", "ent", "file", "web", "mail", "chat"]) await pane.getByRole("link", { name }).click();
    await expect.poll(async () => (await calls(page)).filter((c) => c.cmd === "plugin:opener|open_url").length).toBe(2);
    const opened = (await calls(page)).filter((c) => c.cmd === "plugin:opener|open_url").map((c) => c.args.url);
    expect(opened).toEqual(["https://e.example/a", "mailto:jo@e.example"]);
    expect(await page.evaluate(() => (window as unknown as { canary?: number }).canary)).toBeUndefined();
    expect(page.url()).toBe(dist.url);
    const own = [new URL(dist.url).origin, `http://127.0.0.1:${core.port}`];
    expect(requested.filter((u) => !own.some((o) => u.startsWith(o)))).toEqual([]);
    await page.context().close();
  });

  it("seen marks survive a reload; an unreadable map starts afresh with nothing unseen", async () => {
    await tasks.control("POST", "seed", { tasks: [{ subject: "One", updated_at: stamp(1) }, { subject: "Two", updated_at: stamp(2) }] });
    const page = await openPage(browser, { core, dist: dist.url });
    await connect(page);
    let list = await showTasks(page);
    await expect.poll(() => list.locator(".task-row").count()).toBe(2);
    expect(await list.locator(".task-row.unseen").count()).toBe(0);
    const [first] = (await tasks.control<{ tasks: { id: string }[] }>("GET", "state")).tasks;
    await changeOnServer(first.id, { subject: "One changed" });
    await page.reload();
    list = await showTasks(page);
    await expect.poll(() => list.locator(".task-row.unseen").count()).toBe(1);
    await list.locator(".task-row.unseen").click();
    await expect.poll(() => list.locator(".task-row.unseen").count()).toBe(0);
    await page.reload();
    list = await showTasks(page);
    await expect.poll(() => list.locator(".task-row").count()).toBe(2);
    expect(await list.locator(".task-row.unseen").count()).toBe(0);

    await page.evaluate(() => localStorage.setItem("brovan.tasks.seen", "{"));
    await changeOnServer(first.id, { subject: "One changed again" });
    await page.reload();
    list = await showTasks(page);
    await expect.poll(() => list.locator(".task-row").count()).toBe(2);
    expect(await list.locator(".task-row.unseen").count()).toBe(0);
    await page.context().close();
  });
});
