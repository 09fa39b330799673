import { execFileSync } from "node:child_process";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { calls, dovecot, launchBrowser, openPage, serveDist, startCore, type Core } from "./harness";

// One page over one Dovecot mailbox, walked through in order. The tests keep to their own folders
// (and Trash): other files count the same mailbox's INBOX.

let browser: Browser;
let dist: Awaited<ReturnType<typeof serveDist>>;
let core: Core;
let page: Page;
const { port, users, password } = dovecot();
const user = users[0];

function doveadm(args: string[], input?: string): string {
  return execFileSync("doveadm", ["-c", process.env.QM_DOVECOT_CONFIG!, ...args], { input, encoding: "utf8" });
}

function save(mailbox: string, subject: string, { to = user, seen = false } = {}): void {
  const message =
    `From: Ada Sender <ada@example.org>\r\nTo: ${to}\r\nSubject: ${subject}\r\n` +
    `Date: Mon, 01 Jan 2024 10:00:00 +0000\r\nMessage-ID: <${subject}@example.org>\r\n\r\nBody of ${subject}.\r\n`;
  doveadm(["save", "-u", user, "-m", mailbox], message);
  if (seen) doveadm(["flags", "add", "-u", user, "\\Seen", "mailbox", mailbox, "header", "Subject", subject]);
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
  doveadm(["mailbox", "create", "-u", user, "Screens", "Screens/Deep"]);
  save("Screens", "zebra-one");
  save("Screens", "zebra-two");
  save("Screens", "zebra-seen", { seen: true });
  save("Screens/Deep", "zebra-deep");
  save("Sent", "zebra-sent", { to: "Bo Recipient <bo@example.org>" });
  [browser, dist] = await Promise.all([launchBrowser(), serveDist()]);
  core = await startCore({
    accounts: [{ email: user, imap_host: "localhost", imap_port: port, smtp_host: "localhost", smtp_port: 465 }],
    passwords: { [user]: password },
  });
  page = await openPage(browser, { core, dist: dist.url });
});
afterAll(async () => {
  await browser?.close();
  await Promise.all([dist?.close(), core?.stop()]);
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
    expect(await rows().count()).toBe(0);
    await page.getByText("No messages here.").waitFor();
  });
});
