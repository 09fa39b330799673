import { execFileSync } from "node:child_process";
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

// A task's attachments through the page: uploads of picked files with their progress rows,
// downloads opened with the desktop or saved where the scripted save dialog says, and the files of
// an e-mail copied into a new task. The e-mail is the second test user's, in a folder of its own,
// so that the inbox counts of other files stay as they are.

let browser: Browser;
let core: Core;
let dist: Awaited<ReturnType<typeof serveDist>>;
let tasks: FakeTasks;
let files: string;

const { port, users, password } = dovecot();
const user = users[1];
const FOLDER = "Taskfiles";

function doveadm(args: string[], input?: string): string {
  return execFileSync("doveadm", ["-c", process.env.QM_DOVECOT_CONFIG!, ...args], { input, encoding: "utf8" });
}

beforeAll(async () => {
  files = mkdtempSync(join(tmpdir(), "qm-task-files-"));
  try {
    doveadm(["mailbox", "create", "-u", user, FOLDER]);
  } catch {
    // Left by an earlier run on the same fixture.
  }
  const account = { email: user, imap_host: "localhost", imap_port: port, smtp_host: "localhost", smtp_port: 465 };
  [browser, core, dist, tasks] = await Promise.all([
    launchBrowser(),
    startCore({ accounts: [account], passwords: { [user]: password }, ownKeyring: true }),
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
  it("copies two files of an e-mail into the new task, each with its progress row, whole and under its own type", async () => {
    const subject = `Site photos ${Date.now()}`;
    const csv = Buffer.from("room;width\r\nhall;4.5\r\n");
    const photo = randomBytes(100_000);
    const part = (name: string, type: string, data: Buffer) =>
      `--b1\r\nContent-Type: ${type}; name="${name}"\r\nContent-Disposition: attachment; filename="${name}"\r\n` +
      `Content-Transfer-Encoding: base64\r\n\r\n${data.toString("base64").replace(/.{76}/g, "$&\r\n")}\r\n`;
    const message =
      `From: Ada Sender <ada@example.org>\r\nTo: ${user}\r\nSubject: ${subject}\r\nDate: Mon, 01 Jan 2024 10:00:00 +0000\r\n` +
      `Message-ID: <${subject.replace(/\W/g, "")}@example.org>\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary="b1"\r\n\r\n` +
      `--b1\r\nContent-Type: text/plain\r\n\r\nSee the files.\r\n` +
      part("figures.csv", "text/csv", csv) +
      part("photo.png", "image/png", photo) +
      "--b1--\r\n";
    doveadm(["save", "-u", user, "-m", FOLDER], message);
    doveadm(["flags", "add", "-u", user, "\\Seen", "mailbox", FOLDER, "header", "Subject", subject]);
    // Four chunks for the photo; its row stops at a third while the second is held.
    await tasks.control("POST", "seed", { chunk_size: 32 * 1024 });
    await tasks.control("POST", "faults", { method: "PUT", path: "/api/v1/uploads/*/chunks/1", hold: true });

    const page = await openPage(browser, { core, dist: dist.url });
    await connectTasks(page, tasks);
    await page.getByRole("navigation", { name: "Folders" }).getByRole("button", { name: FOLDER }).click();
    await page.getByRole("list", { name: "Messages" }).getByRole("button", { name: new RegExp(subject) }).click();
    await page.getByRole("button", { name: "☑ Create task" }).click();
    const dialog = page.getByRole("dialog");
    await poll(() => dialog.getByLabel("Subject").inputValue()).toBe(subject);
    await poll(() => dialog.getByLabel("Status").inputValue()).toBe("st-open");
    await dialog.getByLabel("Copy email content").check();
    const picks = dialog.getByRole("group", { name: "Attach files from the email" });
    await picks.getByRole("checkbox", { name: /figures\.csv/ }).check();
    await picks.getByRole("checkbox", { name: /photo\.png/ }).check();
    await dialog.getByRole("button", { name: "Create task" }).click();
    await dialog.getByRole("heading", { name: /^Created WS-/ }).waitFor();
    const row = (name: string) => dialog.getByRole("listitem").filter({ hasText: name });
    await poll(() => row("photo.png").textContent()).toBe("📎 photo.png 33%");
    expect(await row("figures.csv").textContent()).toBe("📎 figures.csv ✓ attached");
    expect(await dialog.getByRole("button", { name: "Open in Tasks" }).isDisabled()).toBe(true);
    await tasks.control("POST", "release");
    await poll(() => row("photo.png").textContent()).toBe("📎 photo.png ✓ attached");
    expect(await dialog.getByText(/couldn't be attached/).count()).toBe(0);

    const state = await tasks.control<FakeState & { tasks: { id: string; body: string; source: Record<string, unknown> }[] }>("GET", "state");
    expect(state.tasks).toHaveLength(1);
    expect(state.tasks[0]).toMatchObject({ subject, body: "See the files.", source: { message_id: `${subject.replace(/\W/g, "")}@example.org` } });
    expect(state.attachments.map(({ task_id, file_name, content_type, size, sha256: digest }) => ({ task_id, file_name, content_type, size, digest }))).toEqual([
      { task_id: state.tasks[0].id, file_name: "figures.csv", content_type: "text/csv", size: csv.length, digest: sha256(csv) },
      { task_id: state.tasks[0].id, file_name: "photo.png", content_type: "image/png", size: photo.length, digest: sha256(photo) },
    ]);

    await dialog.getByRole("button", { name: "Open in Tasks" }).click();
    const pane = page.getByRole("region", { name: "Task" });
    await pane.getByRole("heading", { name: "Attachments (2)" }).waitFor();
    await pane.getByRole("button", { name: /^📎 photo\.png/ }).waitFor();
    await page.context().close();
  });
});
