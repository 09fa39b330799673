import { execFileSync } from "node:child_process";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { dovecot, launchBrowser, openPage, serveDist, startCore, type Core } from "./harness";
import { startFakeTasks, type FakeTasks } from "./fake_tasks";
import { connectTasks } from "./tasks_page";

// A task from a Dovecot message of the second test user, read and in a folder of its own, so that
// the inbox counts of other files stay as they are. Copying a message's attachments into the task
// is in task_attachments.e2e.ts.

let browser: Browser;
let core: Core;
let dist: Awaited<ReturnType<typeof serveDist>>;
let tasks: FakeTasks;

const { port, users, password } = dovecot();
const user = users[1];
const FOLDER = "Taskmail";

function doveadm(args: string[], input?: string): string {
  return execFileSync("doveadm", ["-c", process.env.QM_DOVECOT_CONFIG!, ...args], { input, encoding: "utf8" });
}

function save(subject: string): void {
  const message =
    `From: Ada Sender <ada@example.org>\r\nTo: ${user}\r\nSubject: ${subject}\r\n` +
    `Date: Mon, 01 Jan 2024 10:00:00 +0000\r\nMessage-ID: <${subject.replace(/\W/g, "")}@example.org>\r\n\r\nHello.\r\n`;
  doveadm(["save", "-u", user, "-m", FOLDER], message);
  doveadm(["flags", "add", "-u", user, "\\Seen", "mailbox", FOLDER, "header", "Subject", subject]);
}

beforeAll(async () => {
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
});

const connect = (page: Page) => connectTasks(page, tasks);

describe("a task from an e-mail", () => {
  it("links the message; Open in Tasks shows the task, Open email goes back to the message", async () => {
    const subject = `Quarterly report ${Date.now()}`;
    save(subject);
    const page = await openPage(browser, { core, dist: dist.url });
    await connect(page);
    await page.getByRole("navigation", { name: "Folders" }).getByRole("button", { name: FOLDER }).click();
    const row = page.getByRole("list", { name: "Messages" }).getByRole("button", { name: new RegExp(subject) });
    await row.click();
    await page.getByRole("button", { name: "☑ Create task" }).click();
    const dialog = page.getByRole("dialog");
    await expect.poll(() => dialog.getByLabel("Subject").inputValue()).toBe(subject);
    // A failed load shows in the callout; the poll then names it.
    const statusOrError = async () =>
      (await dialog.getByRole("alert").count()) > 0 ? await dialog.getByRole("alert").textContent() : await dialog.getByLabel("Status").inputValue();
    await expect.poll(statusOrError, { timeout: 20_000 }).toBe("st-open");
    await dialog.getByLabel("Copy email content").check();
    expect(await dialog.getByLabel(/Description/).inputValue()).toBe("Hello.");
    await dialog.getByRole("button", { name: "Create task" }).click();
    await dialog.getByRole("heading", { name: /^Created WS-/ }).waitFor();

    const state = await tasks.control<{ tasks: { subject: string; body: string; source: Record<string, unknown> }[] }>("GET", "state");
    expect(state.tasks).toHaveLength(1);
    expect(state.tasks[0]).toMatchObject({ subject, body: "Hello.", source: { subject, date: "2024-01-01T10:00:00.000Z" } });
    expect(state.tasks[0].source.message_id).toBe(`${subject.replace(/\W/g, "")}@example.org`);

    await dialog.getByRole("button", { name: "Open in Tasks" }).click();
    const pane = page.getByRole("region", { name: "Task" });
    await expect.poll(() => pane.getByLabel("Subject").inputValue()).toBe(subject);
    await pane.getByRole("button", { name: "Open email" }).click();
    await page.getByRole("region", { name: "Reader" }).getByText(subject).first().waitFor();
    await page.context().close();
  });
});
