import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { calls, dovecot, launchBrowser, openPage, seedMailbox, serveDist, startCore, type Core } from "./harness";

// The composer in Chromium over one Dovecot mailbox, in a folder of its own. These cases open,
// edit, drop files and discard; sending.e2e.ts sends.

let browser: Browser;
let dist: Awaited<ReturnType<typeof serveDist>>;
let core: Core;
let page: Page;
const { port, users, password } = dovecot();
const user = users[0];
const FOLDER = "Compose";

beforeAll(async () => {
  seedMailbox(user, FOLDER);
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

const composer = () => page.getByRole("dialog");
const focused = () => page.evaluate(() => document.activeElement?.getAttribute("aria-label") ?? document.activeElement?.id ?? "");

describe("composer in the browser", () => {
  it("New message: focus in To, Tab passes the Cc/Bcc link, Escape and the backdrop keep it, Discard closes", async () => {
    await page.getByRole("button", { name: "New message" }).click();
    await composer().getByRole("heading", { name: "New message" }).waitFor();
    const to = composer().getByRole("textbox", { name: "To", exact: true });
    expect(await to.evaluate((el) => el === document.activeElement)).toBe(true);
    expect(await composer().getByRole("combobox", { name: "From" }).count()).toBe(0);
    await page.keyboard.type("x@example.org");
    await page.keyboard.press("Tab");
    expect(await composer().getByRole("textbox", { name: "Subject" }).evaluate((el) => el === document.activeElement)).toBe(true);
    // Nothing behind it takes the focus: the reader's Reply or "New message" would replace it.
    await to.focus();
    await page.keyboard.press("Shift+Tab");
    expect(await composer().getByRole("button", { name: "Send" }).evaluate((el) => el === document.activeElement)).toBe(true);
    await page.keyboard.press("Tab");
    expect(await to.evaluate((el) => el === document.activeElement)).toBe(true);

    await page.keyboard.press("Escape");
    await page.mouse.click(5, 790);
    expect(await to.inputValue()).toBe("x@example.org");
    await composer().getByRole("button", { name: "Discard" }).click();
    expect(await composer().count()).toBe(0);
  });

  it("Reply all from the message menu: the message is opened and read, the caret starts above the quote", async () => {
    // The folder's sync answers first, so it cannot bring the message back as unread afterwards.
    const syncs = async () => (await calls(page)).filter((c) => c.cmd === "sync_folder").length;
    const before = await syncs();
    await page.getByRole("navigation", { name: "Folders" }).getByRole("button", { name: /^Compose/ }).click();
    await expect.poll(syncs).toBeGreaterThan(before);
    await page.getByRole("button", { name: "Refresh" }).waitFor();
    const row = page.getByRole("list", { name: "Messages" }).getByRole("button", { name: /compose-plans/ });
    await row.click({ button: "right" });
    await page.getByRole("menu", { name: "Message" }).getByRole("menuitem", { name: "Reply all" }).click();
    await composer().getByRole("heading", { name: "Reply" }).waitFor();

    expect(await composer().getByRole("textbox", { name: "To", exact: true }).inputValue()).toBe("Ada Sender <ada@example.org>");
    expect(await composer().getByRole("textbox", { name: "Cc", exact: true }).inputValue()).toBe("Cy <cy@example.org>, dee@example.org");
    expect(await composer().getByRole("textbox", { name: "Subject" }).inputValue()).toBe("Re: compose-plans");
    const body = composer().getByRole("textbox", { name: "Message" });
    const caret = await body.evaluate((el) => {
      const t = el as HTMLTextAreaElement;
      return { focused: t === document.activeElement, start: t.selectionStart, end: t.selectionEnd, top: t.scrollTop, overflow: t.scrollHeight > t.clientHeight };
    });
    expect(caret).toEqual({ focused: true, start: 0, end: 0, top: 0, overflow: true });
    expect(await body.inputValue()).toMatch(/^\n\nOn .*, Ada Sender <ada@example.org> wrote:\n> Line 1 of the original\.\n> Line 2/);
    await page.keyboard.type("Sounds good.");
    expect((await body.inputValue()).startsWith("Sounds good.\n\nOn ")).toBe(true);

    const opened = (await calls(page)).filter((c) => c.cmd === "open_message").map((c) => c.args);
    expect(opened).toEqual([{ account: user, folder: FOLDER, uid: expect.any(Number) }]);
    expect(await row.getByRole("img", { name: "Unread" }).count()).toBe(0);
    expect(await focused()).toBe("Message");
    await composer().getByRole("button", { name: "Discard" }).click();
    expect(await composer().count()).toBe(0);
  });

  it("a drop of two files and a directory lists the two files, each once", async () => {
    const dir = mkdtempSync(join(tmpdir(), "qm-drop-"));
    writeFileSync(join(dir, "notes.txt"), "x".repeat(1536));
    writeFileSync(join(dir, "data.bin"), "y");
    mkdirSync(join(dir, "folder"));
    const paths = [join(dir, "notes.txt"), join(dir, "data.bin"), join(dir, "folder")];
    await page.getByRole("button", { name: "New message" }).click();
    const drag = (type: string, list: string[]) =>
      page.evaluate(
        ([t, p]) => (window as unknown as { __QUILLMERE__: { emit(e: string, v: unknown): void } }).__QUILLMERE__.emit("file-drag", { type: t, paths: p }),
        [type, list] as const,
      );
    await drag("enter", []);
    await composer().getByText("Drop files to attach", { exact: true }).waitFor();
    await drag("drop", paths);
    await drag("drop", paths.slice(0, 1));
    const files = composer().getByRole("list", { name: "Attachments" }).getByRole("listitem");
    await expect.poll(() => files.allTextContents()).toEqual(["📎 notes.txt 2 KB✕", "📎 data.bin 1 B✕"]);
    expect(await composer().getByText("Drop files to attach", { exact: true }).count()).toBe(0);
    await composer().getByRole("button", { name: "Discard" }).click();
  });
});
