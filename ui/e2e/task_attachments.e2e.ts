import { createHash, randomBytes } from "node:crypto";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { calls, dovecot, launchBrowser, openPage, serveDist, startCore, type Core } from "./harness";
import { startFakeTasks, type FakeTasks } from "./fake_tasks";
import { desktopRecord, queuePicks, queueSaves } from "./desktop";
import { connectTasks, openTask, recordStatusTexts } from "./tasks_page";

// A task's attachments through the page: uploads of picked files with their progress rows, and
// downloads opened with the desktop or saved where the scripted save dialog says.

let browser: Browser;
let core: Core;
let dist: Awaited<ReturnType<typeof serveDist>>;
let tasks: FakeTasks;
let files: string;

const { port, users, password } = dovecot();

beforeAll(async () => {
  files = mkdtempSync(join(tmpdir(), "qm-task-files-"));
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
  if (files) rmSync(files, { recursive: true, force: true });
});
beforeEach(() => tasks.control("POST", "reset"));

// A loaded machine gets more than the default five seconds for an answer through the core.
const poll = <T>(fn: () => T | Promise<T>) => expect.poll(fn, { timeout: 20_000 });

const sha256 = (data: Buffer) => createHash("sha256").update(data).digest("hex");

interface Logged {
  method: string;
  target: string;
}

interface FakeState {
  tasks: { id: string }[];
  attachments: { task_id: string; file_name: string; content_type: string; size: number; sha256: string }[];
  uploads: unknown[];
}

/** The fake's requests about one task and its uploads and attachments; upload ids as "U". */
async function requestsOf(taskId: string): Promise<string[]> {
  const log = (await tasks.log()) as Logged[];
  return log
    .filter((r) => r.target.startsWith(`/api/v1/tasks/${taskId}`) || /^\/api\/v1\/(uploads|attachments)\//.test(r.target))
    .map((r) => `${r.method} ${r.target.replace(/\/uploads\/[^/]+/, "/uploads/U")}`);
}

/** How many tasks_download_attachment calls of the page have had their answer. */
async function downloadsAnswered(page: Page): Promise<number> {
  return (await calls(page)).filter((c) => c.cmd === "tasks_download_attachment" && c.done !== undefined).length;
}

describe("a task's attachments in the page", () => {
  it("uploads picked files one after another: one over the plan's limit fails in its row, the other shows progress and arrives whole", async () => {
    const chunk = 32 * 1024;
    const big = randomBytes(300_000);
    const notes = randomBytes(4 * chunk);
    writeFileSync(join(files, "big.bin"), big);
    writeFileSync(join(files, "notes.txt"), notes);
    await tasks.control("POST", "seed", {
      tasks: [{ subject: "Attach here", updated_at: "2024-02-01T10:00:00.000Z" }],
      chunk_size: chunk,
      limits: { file_bytes: 200_000 },
    });
    // Half of notes.txt is sent when its third chunk is held.
    await tasks.control("POST", "faults", { method: "PUT", path: "/api/v1/uploads/*/chunks/2", hold: true });
    const [task] = (await tasks.control<FakeState>("GET", "state")).tasks;

    const page = await openPage(browser, { core, dist: dist.url });
    await connectTasks(page, tasks);
    const pane = await openTask(page, "Attach here");
    await queuePicks(core, [[`file://${join(files, "big.bin")}`, `file://${join(files, "notes.txt")}`]]);
    await pane.getByRole("button", { name: "Add files" }).click();

    const row = (name: string) => pane.getByRole("listitem").filter({ hasText: name });
    await poll(() => row("big.bin").textContent()).toBe(
      "📎 big.bin This file is too large for the workspace's plan. (The file is larger than 200000 bytes)",
    );
    const progress = pane.getByRole("progressbar", { name: "Uploading notes.txt" });
    await poll(() => progress.getAttribute("value")).toBe("50");
    expect(await row("notes.txt").textContent()).toBe("📎 notes.txt 50%");

    await tasks.control("POST", "release");
    await pane.getByRole("button", { name: /^📎 notes\.txt/ }).waitFor();
    expect(await progress.count()).toBe(0);
    // A failed row stays; the uploaded file is an attachment, no longer a row.
    expect(await row("big.bin").textContent()).toContain("This file is too large");
    expect(await pane.getByRole("heading", { name: /^Attachments/ }).textContent()).toBe("Attachments (1)");

    const state = await tasks.control<FakeState>("GET", "state");
    expect(state.attachments).toEqual([
      { id: expect.any(String), task_id: task.id, file_name: "notes.txt", content_type: "text/plain", size: notes.length, sha256: sha256(notes) },
    ]);
    expect(state.uploads).toEqual([]);
    // One file after the other; the refused one opens no session; the task is fetched once, at the end.
    expect(await requestsOf(task.id)).toEqual([
      `POST /api/v1/tasks/${task.id}/uploads`,
      `POST /api/v1/tasks/${task.id}/uploads`,
      ...[0, 1, 2, 3].map((n) => `PUT /api/v1/uploads/U/chunks/${n}`),
      "POST /api/v1/uploads/U/complete",
      `GET /api/v1/tasks/${task.id}`,
    ]);
    await page.context().close();
  });

  it("opens an attachment with the desktop, refuses to open a runnable one, saves the same bytes and says nothing on a cancel", async () => {
    const report = randomBytes(70_000);
    const script = Buffer.from("#!/bin/sh\necho hello\n");
    const seeded = await tasks.control<FakeState>("POST", "seed", {
      tasks: [{ subject: "Files to fetch", updated_at: "2024-02-01T10:00:00.000Z" }],
    });
    const taskId = seeded.tasks[0].id;
    await tasks.control("POST", "seed", {
      attachments: [
        { id: "a-report", task_id: taskId, file_name: "report.pdf", content_type: "application/pdf", data_base64: report.toString("base64") },
        { id: "a-setup", task_id: taskId, file_name: "setup.sh", content_type: "text/x-sh", data_base64: script.toString("base64") },
      ],
    });
    const page = await openPage(browser, { core, dist: dist.url });
    await connectTasks(page, tasks);
    const pane = await openTask(page, "Files to fetch");
    const statusTexts = await recordStatusTexts(page);
    const item = (name: string) => pane.getByRole("listitem").filter({ has: page.getByRole("button", { name: new RegExp(`^📎 ${name}`) }) });
    const alert = pane.getByRole("alert");

    await item("report.pdf").getByRole("button", { name: /^📎 report\.pdf/ }).click();
    await poll(async () => (await desktopRecord(core)).opened.length).toBe(1);
    expect(readFileSync((await desktopRecord(core)).opened[0]).equals(report)).toBe(true);

    await item("setup.sh").getByRole("button", { name: /^📎 setup\.sh/ }).click();
    await poll(() => alert.textContent()).toBe('"setup.sh" could run code on your computer, so it can\'t be opened directly. Use Save instead.');
    expect((await desktopRecord(core)).opened).toHaveLength(1);

    // The save dialog's queue is empty: a cancel, before anything is fetched.
    await item("setup.sh").getByRole("button", { name: "Save…" }).click();
    await poll(() => downloadsAnswered(page)).toBe(3);
    expect((await desktopRecord(core)).saves).toMatchObject([{ title: "Save attachment", default_name: "setup.sh" }]);
    expect(await alert.count()).toBe(0);
    expect(await requestsOf(taskId)).toEqual(["GET /api/v1/attachments/a-report"]);

    const target = join(files, "saved-setup.sh");
    await queueSaves(core, [`file://${target}`]);
    await item("setup.sh").getByRole("button", { name: "Save…" }).click();
    await page.getByRole("status").getByText(`Saved to ${target}`).waitFor();
    expect(readFileSync(target).equals(script)).toBe(true);

    // An answer whose bytes are not the ones announced is neither saved nor shown as saved.
    await tasks.control("POST", "faults", { path: "/api/v1/attachments/a-report", headers: { "x-content-sha256": "0".repeat(64) } });
    const corrupt = join(files, "saved-report.pdf");
    await queueSaves(core, [`file://${corrupt}`]);
    await item("report.pdf").getByRole("button", { name: "Save…" }).click();
    await poll(() => alert.textContent()).toBe("The download was corrupted (checksum mismatch). Try again.");
    expect(existsSync(corrupt)).toBe(false);

    expect(await statusTexts()).toEqual([`Saved to ${target}`]);
    expect(await requestsOf(taskId)).toEqual([
      "GET /api/v1/attachments/a-report",
      "GET /api/v1/attachments/a-setup",
      "GET /api/v1/attachments/a-report",
    ]);
    await page.context().close();
  });
});
