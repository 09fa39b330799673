import { execFileSync } from "node:child_process";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import {
  calls,
  dovecot,
  invokeCore,
  launchBrowser,
  openPage,
  seedMailbox,
  serveDist,
  startCore,
  startTaskServer,
  type Core,
  type TaskServer,
} from "./harness";

// One page over one Dovecot mailbox seeded from the fixtures, walked through in order. The tests keep to their own folders
// (and Trash): other files count the same mailbox's INBOX.

let browser: Browser;
let dist: Awaited<ReturnType<typeof serveDist>>;
let core: Core;
let page: Page;
let tasks: TaskServer;
const { port, users, password } = dovecot();
const user = users[0];

function doveadm(args: string[], input?: string): string {
  return execFileSync("doveadm", ["-c", process.env.QM_DOVECOT_CONFIG!, ...args], { input, encoding: "utf8" });
}

/** The flags of the message with this subject in the mailbox, or null when it is not there. */
function flags(mailbox: string, subject: string): string | null {
  const out = doveadm(["fetch", "-u", user, "flags", "mailbox", mailbox, "header", "Subject", subject]).trim();
  return out === "" ? null : out.replace(/^flags:\s*/, "");
}

const folders = () => page.getByRole("navigation", { name: "Folders" });
const rows = () => page.getByRole("list", { name: "Messages" }).getByRole("listitem");
/** Clicks a folder and waits for its sync, whose answer would replace local edits made meanwhile. */
async function open(name: string | RegExp): Promise<void> {
  const syncs = async () => (await calls(page)).filter((c) => c.cmd === "sync_folder").length;
  const before = await syncs();
  await folders().getByRole("button", { name, exact: typeof name === "string" }).first().click();
  await expect.poll(syncs).toBeGreaterThan(before);
  await page.getByRole("button", { name: "Refresh" }).waitFor();
}

const rowButton = (subject: string) => page.getByRole("list", { name: "Messages" }).getByRole("button", { name: new RegExp(subject) });

beforeAll(async () => {
  seedMailbox(user, "Screens");
  seedMailbox(user, "Sent");
  seedMailbox(user, "Trash");
  tasks = await startTaskServer();
  // Two tasks made from one message; the core's Message-IDs have no angle brackets.
  const source = { message_id: "zebra-one@example.org" };
  await tasks.control("seed", { tasks: [{ subject: "Reply to Ada", source }, { subject: "File the bill", source }] });
  [browser, dist] = await Promise.all([launchBrowser(), serveDist()]);
  // The task token lives in the keyring: this core gets one of its own, so no other file's sees it.
  core = await startCore({
    accounts: [{ email: user, imap_host: "localhost", imap_port: port, smtp_host: "localhost", smtp_port: 465 }],
    passwords: { [user]: password },
    ownKeyring: true,
  });
  const saved = await invokeCore(core, "save_tasks_settings", { serverUrl: tasks.url, token: tasks.token });
  if (!("ok" in saved)) throw new Error(`save_tasks_settings: ${JSON.stringify(saved)}`);
  page = await openPage(browser, { core, dist: dist.url });
});
afterAll(async () => {
  await browser?.close();
  await Promise.all([dist?.close(), core?.stop(), tasks?.stop()]);
});

describe("sidebar and message list on Dovecot", () => {
  it("lists the folders with their counts and shows a folder's messages on a click", async () => {
    // The INBOX sync brings the folder list; unread counts show except in Sent, Drafts and Trash.
    const screens = folders().getByRole("button", { name: "Screens 2" });
    await screens.waitFor();
    await folders().getByRole("button", { name: "Sent", exact: true }).waitFor();
    expect(await folders().getByRole("button", { name: "Trash", exact: true }).count()).toBe(1);
    expect(await folders().getByRole("button", { name: /^Deep/ }).evaluate((b) => (b as HTMLElement).style.paddingLeft)).toBe("26px");

    await open("Screens 2");
    await expect.poll(() => rows().count()).toBe(3);
    expect(await page.getByRole("heading", { level: 1 }).textContent()).toBe("Screens");
    expect(await screens.getAttribute("aria-current")).toBe("true");
    expect(await rowButton("zebra-one").getByRole("img", { name: "Unread" }).count()).toBe(1);
    expect(await rowButton("zebra-seen").getByRole("img", { name: "Unread" }).count()).toBe(0);
    expect(await rowButton("zebra-one").textContent()).toMatch(/^Ada Sender.*2024zebra-one$/);

    await open("Sent");
    await rowButton("zebra-sent").waitFor();
    expect(await rowButton("zebra-sent").locator(".sender").textContent()).toBe("To: Bo Recipient");
  });

  it("searches downloaded mail from the keyboard, with folder chips; Escape returns to the folder", async () => {
    await page.locator("body").press("/");
    const field = page.getByRole("textbox", { name: "Search all mail" });
    expect(await field.evaluate((f) => f === document.activeElement)).toBe(true);
    await page.keyboard.type("zebra");
    await rowButton("zebra-sent").waitFor();
    await rowButton("zebra-one").waitFor();
    expect(await page.getByRole("heading", { level: 1 }).textContent()).toBe("Search");
    expect(await rowButton("zebra-one").locator(".folder-chip").textContent()).toBe("Screens");
    // In search results a sent message shows its sender, not its recipients.
    expect(await rowButton("zebra-sent").locator(".sender").textContent()).toBe("Ada Sender");

    await page.keyboard.type("-nothing-like-this");
    await page.getByText("No matches in downloaded mail.").waitFor();
    await field.press("Escape");
    await rowButton("zebra-sent").waitFor();
    expect(await page.getByRole("heading", { level: 1 }).textContent()).toBe("Sent");
  });

  it("marks a message unread on the server from its menu", async () => {
    await open(/^Screens/);
    await rowButton("zebra-seen").click({ button: "right" });
    await page.getByRole("menu", { name: "Message" }).getByRole("menuitem", { name: "Mark as unread" }).click();
    await rowButton("zebra-seen").getByRole("img", { name: "Unread" }).waitFor();
    await expect.poll(() => flags("Screens", "zebra-seen"), { timeout: 15_000 }).not.toContain("\\Seen");
    await folders().getByRole("button", { name: "Screens 3" }).waitFor();
  });

  it("Mark all as read sets \\Seen on the server for the whole folder", async () => {
    await open(/^Screens/);
    await page.getByRole("button", { name: "More actions" }).click();
    await page.getByRole("menuitem", { name: "Mark all as read" }).click();
    for (const subject of ["zebra-one", "zebra-two", "zebra-seen"]) {
      await expect.poll(() => flags("Screens", subject), { timeout: 15_000 }).toContain("\\Seen");
    }
    await folders().getByRole("button", { name: "Screens", exact: true }).waitFor();
    expect(await rows().getByRole("img", { name: "Unread" }).count()).toBe(0);
  });

  it("shows one badge for two tasks made from one message; a click on it does not open the message", async () => {
    const badge = rowButton("zebra-one").locator("..").getByRole("button", { name: "2 tasks" });
    await badge.waitFor();
    expect(await badge.getAttribute("title")).toMatch(/Reply to Ada \(Open\)\n.*File the bill \(Open\)/);
    await badge.click();
    await page.getByRole("menu", { name: "2 tasks" }).waitFor();
    // The menu reaches over the rows below, which must not cover its entries.
    await page.getByRole("menu", { name: "2 tasks" }).getByRole("menuitem").last().click({ trial: true, timeout: 5_000 });
    expect(await page.getByRole("heading", { name: "zebra-one", level: 2 }).count()).toBe(0);
    await page.keyboard.press("Escape");
  });

  it("Ctrl+F and / outside a field focus the search field, its text selected; the menu answers the keys", async () => {
    const field = page.getByRole("textbox", { name: "Search all mail" });
    await field.fill("zebra");
    await rowButton("zebra-one").waitFor();
    await page.getByRole("heading", { level: 1 }).click();
    await page.keyboard.press("Control+f");
    expect(await field.evaluate((f) => f === document.activeElement)).toBe(true);
    expect(await field.evaluate((f) => [(f as HTMLInputElement).selectionStart, (f as HTMLInputElement).selectionEnd])).toEqual([0, 5]);
    await field.press("Escape");
    await page.getByRole("heading", { level: 1 }).click();
    await page.locator("body").press("/");
    expect(await field.evaluate((f) => f === document.activeElement)).toBe(true);
    const more = page.getByRole("button", { name: "More actions" });
    await more.focus();
    await page.keyboard.press("Enter");
    const menu = page.getByRole("menu", { name: "More actions" });
    await menu.waitFor();
    await page.keyboard.press("Escape");
    await menu.waitFor({ state: "detached" });
    expect(await more.evaluate((e) => e === document.activeElement)).toBe(true);
  });

  it("Delete moves the selected message to Trash; there, Delete permanently asks first", async () => {
    await rowButton("zebra-two").click();
    await page.locator("body").press("Delete");
    await page.getByRole("status").getByText("Moved to Trash").waitFor();
    expect(await rowButton("zebra-two").count()).toBe(0);
    await expect.poll(() => flags("Trash", "zebra-two"), { timeout: 15_000 }).not.toBeNull();
    expect(flags("Screens", "zebra-two")).toBeNull();

    await open("Trash");
    await rowButton("zebra-two").click({ button: "right" });
    await page.getByRole("menuitem", { name: "Delete permanently" }).click();
    const dialog = page.getByRole("dialog", { name: "Delete permanently?" });
    await dialog.waitFor();
    expect(flags("Trash", "zebra-two")).not.toBeNull();
    await dialog.getByRole("button", { name: "Delete permanently" }).click();
    await page.getByRole("status").getByText("Deleted permanently").waitFor();
    await expect.poll(() => flags("Trash", "zebra-two"), { timeout: 15_000 }).toBeNull();
    expect(await rows().count()).toBe(1);

    // From the keyboard too, the dialog comes first.
    await rowButton("zebra-trashed").click();
    await page.locator("body").press("Delete");
    await page.getByRole("dialog", { name: "Delete permanently?" }).getByRole("button", { name: "Delete permanently" }).click();
    await expect.poll(() => flags("Trash", "zebra-trashed"), { timeout: 15_000 }).toBeNull();
    expect(await rows().count()).toBe(0);
    await page.getByText("No messages here.").waitFor();
  });

  it("a reader chip of a task deleted on the server opens a pane that says so and leads back to the list", async () => {
    const state = (await (await fetch(`${tasks.url}/_fake/state`)).json()) as { tasks: { id: string; key: string; subject: string }[] };
    const doomed = state.tasks.find((t) => t.subject === "File the bill")!;
    await open(/^Screens/);
    await rowButton("zebra-one").click();
    const chip = page.getByRole("button", { name: doomed.key, exact: true });
    await chip.waitFor();
    const res = await fetch(`${tasks.url}/api/v1/tasks/${doomed.id}`, { method: "DELETE", headers: { Authorization: `Bearer ${tasks.token}` } });
    expect(res.ok).toBe(true);

    await chip.click();
    const pane = page.getByRole("region", { name: "Task" });
    const alert = pane.getByRole("alert");
    await alert.getByText("This task isn't available. It may have been deleted, or you're no longer a member.").waitFor();
    expect(await pane.getByText("Loading…").count()).toBe(0);
    await alert.getByRole("button", { name: "Back to the list" }).click();
    await pane.getByText("Select a task to see it.").waitFor();
    const list = page.getByRole("region", { name: "Tasks" });
    await list.getByRole("button", { name: /Reply to Ada/ }).waitFor();
    expect(await list.getByRole("button", { name: /File the bill/ }).count()).toBe(0);
  });
});
