import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { deliver, dovecot, launchBrowser, openPage, serveDist, startCore, waitForTitle, type AccountSetting, type Core } from "./harness";

let browser: Browser;
let dist: Awaited<ReturnType<typeof serveDist>>;
const started: Core[] = [];
const pages: Page[] = [];

beforeAll(async () => {
  [browser, dist] = await Promise.all([launchBrowser(), serveDist()]);
});
afterAll(async () => {
  await browser?.close();
  await Promise.all([dist?.close(), ...started.map((c) => c.stop())]);
});

async function core(accounts: AccountSetting[]): Promise<Core> {
  const { password } = dovecot();
  const c = await startCore({ accounts, passwords: Object.fromEntries(accounts.map((a) => [a.email, password])) });
  started.push(c);
  return c;
}

const at = (email: string, port: number): AccountSetting => ({
  email,
  imap_host: "localhost",
  imap_port: port,
  smtp_host: "localhost",
  smtp_port: 465,
});

describe("two accounts on Dovecot", () => {
  it("titles the window with both inboxes' unread mail, and follows new mail", async () => {
    const { port, users } = dovecot();
    for (let i = 0; i < 3; i++) deliver(users[0], `first ${i}`);
    for (let i = 0; i < 4; i++) deliver(users[1], `second ${i}`);
    const c = await core([at(users[0], port), at(users[1], port)]);
    const page = await openPage(browser, { core: c, dist: dist.url });
    pages.push(page);
    await waitForTitle(page, "Quillmere (7)");
    await expect.poll(() => page.getByText("3 new").isVisible()).toBe(true);
    expect(await page.getByRole("banner").getByText(users[0], { exact: true }).isVisible()).toBe(true);

    // Mail that arrives behind the program's back reaches the title through the watcher.
    deliver(users[1], "late");
    await waitForTitle(page, "Quillmere (8)");
  });
});

describe("a server that cannot be reached", () => {
  it("shows the sync failure in the banner; Retry sync against Dovecot clears it", async () => {
    const { port, users } = dovecot();
    // A port nothing listens on: taken from a server that is closed again at once.
    const { createServer } = await import("node:net");
    const closed = await new Promise<number>((resolve) => {
      const s = createServer();
      s.listen(0, "127.0.0.1", () => {
        const p = (s.address() as { port: number }).port;
        s.close(() => resolve(p));
      });
    });
    const c = await core([at(users[0], closed)]);
    const page = await openPage(browser, { core: c, dist: dist.url });
    const banner = page.getByRole("alert");
    await banner.waitFor();
    expect(await banner.textContent()).toMatch(/^Couldn't sync with the server: .+/);
    expect(await page.getByText("Loading…").count()).toBe(0);
    expect(await page.getByRole("button", { name: "Refresh" }).isEnabled()).toBe(true);

    c.writeAccounts([at(users[0], port)]);
    await page.getByRole("button", { name: "Retry sync" }).click();
    await banner.waitFor({ state: "detached" });
  });
});
