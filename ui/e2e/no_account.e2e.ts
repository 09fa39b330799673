import type { Browser } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { calls, launchBrowser, openPage, serveDist, startCore, waitForTitle, type Core } from "./harness";

let browser: Browser;
let core: Core;
let dist: Awaited<ReturnType<typeof serveDist>>;

beforeAll(async () => {
  [browser, core, dist] = await Promise.all([launchBrowser(), startCore(), serveDist()]);
});
afterAll(async () => {
  await browser?.close();
  await Promise.all([core?.stop(), dist?.close()]);
});

describe("a page with no account", () => {
  it("titles the window Quillmere and sets the tray to 0", async () => {
    const page = await openPage(browser, { core, dist: dist.url });
    await waitForTitle(page, "Quillmere");
    await expect.poll(async () => (await calls(page)).find((c) => c.cmd === "set_unread_count")?.args).toEqual({ count: 0 });
    const sent = (await calls(page)).filter((c) => c.kind === "invoke").map((c) => c.cmd);
    expect(sent.slice(0, 6)).toEqual([
      "app_ready",
      "list_accounts",
      "get_tasks_settings",
      "get_image_trust",
      "list_folders",
      "get_watched_folders",
    ]);
    await expect.poll(() => page.getByText("No messages here.").isVisible()).toBe(true);
    expect(await page.getByRole("button", { name: "New message" }).isDisabled()).toBe(true);
    await page.context().close();
  });

  it.each([
    [760, true],
    [761, false],
  ])("at %i px the layout is narrow: %s", async (width, narrow) => {
    const page = await openPage(browser, { core, dist: dist.url, viewport: { width, height: 700 } });
    await page.getByRole("button", { name: "Refresh" }).waitFor();
    expect(await page.getByRole("combobox", { name: "Folder" }).isVisible()).toBe(narrow);
    expect(await page.getByRole("heading", { level: 1 }).isVisible()).toBe(!narrow);
    expect(await page.getByRole("navigation", { name: "Folders" }).isVisible()).toBe(!narrow);
    await page.context().close();
  });

  it.each([
    ["dark", "rgb(23, 24, 28)", "rgb(91, 140, 255)"],
    ["light", "rgb(247, 247, 249)", "rgb(47, 111, 237)"],
  ] as const)("follows the %s colour scheme", async (scheme, background, accent) => {
    const page = await openPage(browser, { core, dist: dist.url, colorScheme: scheme });
    const button = page.getByRole("button", { name: "New message" });
    await button.waitFor();
    expect(await page.evaluate(() => getComputedStyle(document.body).backgroundColor)).toBe(background);
    expect(await button.evaluate((b) => getComputedStyle(b).backgroundColor)).toBe(accent);
    await page.context().close();
  });

  it("offers the engine menu only in the search field or over a selection", async () => {
    const page = await openPage(browser, { core, dist: dist.url });
    await page.getByText("No messages here.").waitFor();
    // Whether the engine's menu would open: the page's rule cancels the event everywhere else.
    const offered = (selector: string) =>
      page.evaluate((s) => {
        const e = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
        document.querySelector(s)!.dispatchEvent(e);
        return !e.defaultPrevented;
      }, selector);
    expect(await offered(".empty-pane")).toBe(false);
    expect(await offered(".toolbar")).toBe(false);
    expect(await offered(".search-field input")).toBe(true);
    // The sign-in dialog is open, and the page behind it takes no selection.
    await page.getByRole("heading", { name: "Sign in to your mailbox" }).selectText();
    expect(await offered(".empty-pane")).toBe(true);
    await page.context().close();
  });

  it("the sign-in dialog keeps the keyboard: Tab, Ctrl+F and / leave the focus in it", async () => {
    const page = await openPage(browser, { core, dist: dist.url });
    const signIn = page.getByRole("dialog", { name: "Sign in to your mailbox" });
    const inDialog = () => signIn.evaluate((d) => d.contains(document.activeElement));
    await expect.poll(inDialog).toBe(true);
    // "⋯" → "Add account…" behind it would make the dialog one that Cancel leaves.
    for (const key of ["Tab", "Shift+Tab"]) {
      for (let i = 0; i < 25; i++) {
        await page.keyboard.press(key);
        expect(await inDialog()).toBe(true);
      }
    }
    await signIn.getByRole("button", { name: "Connect" }).focus();
    await page.keyboard.press("Control+f");
    await page.keyboard.press("/");
    expect(await inDialog()).toBe(true);
    await page.context().close();
  });

  it("at 1200 × 800 the dialog with Other chosen fits: its body scrolls, heading and Connect stay in view", async () => {
    const page = await openPage(browser, { core, dist: dist.url });
    const signIn = page.getByRole("dialog", { name: "Sign in to your mailbox" });
    await signIn.getByRole("button", { name: "Other" }).click();
    await signIn.getByRole("textbox", { name: "IMAP server" }).waitFor();
    const inView = async (box: { y: number; height: number } | null) => box !== null && box.y >= 0 && box.y + box.height <= 800;
    expect(await inView(await signIn.getByRole("heading").boundingBox())).toBe(true);
    expect(await inView(await signIn.getByRole("button", { name: "Connect" }).boundingBox())).toBe(true);
    const body = signIn.locator(".dialog-body");
    expect(await body.evaluate((b) => b.scrollHeight > b.clientHeight)).toBe(true);
    await signIn.getByRole("textbox", { name: "SMTP server (outgoing)" }).scrollIntoViewIfNeeded();
    expect(await inView(await signIn.getByRole("button", { name: "Connect" }).boundingBox())).toBe(true);
    await page.context().close();
  });
});
