import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { calls, dovecot, launchBrowser, openPage, serveDist, startCore, type Core } from "./harness";
import { startFakeTasks, type FakeTasks } from "./fake_tasks";

let browser: Browser;
let core: Core;
let dist: Awaited<ReturnType<typeof serveDist>>;
let tasks: FakeTasks;

// One Dovecot account, so that no mandatory sign-in covers the page.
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

async function openSettings(page: Page) {
  await page.getByRole("button", { name: "More actions" }).click();
  await page.getByRole("menuitem", { name: "Tasks settings…" }).click();
  const dialog = page.getByRole("dialog");
  await dialog.getByRole("heading", { name: "Tasks" }).waitFor();
  return dialog;
}

describe("the task-server settings dialog", () => {
  it("connects, tests, keeps the token on a later save, and disconnects", async () => {
    const page = await openPage(browser, { core, dist: dist.url });
    let dialog = await openSettings(page);
    expect(await dialog.getByRole("button", { name: "Disconnect" }).count()).toBe(0);
    await dialog.getByLabel("Server URL").fill(`${tasks.url}/`);
    await dialog.getByLabel("API token").fill(`  ${tasks.token}  `);

    await dialog.getByRole("button", { name: "Test connection" }).click();
    await dialog.getByText("Connected as Test User <user@example.com> · 1 workspace").waitFor();
    const log = await tasks.log();
    expect(log.map((r) => [r.method, r.target])).toEqual([["GET", "/api/v1/me"]]);
    expect(log[0].headers.find(([k]) => k.toLowerCase() === "authorization")?.[1]).toBe(`Bearer ${tasks.token}`);

    // The token never sits in the page's markup.
    expect(await page.evaluate(() => document.documentElement.outerHTML)).not.toContain("tsk-e2e-token");
    await dialog.getByRole("button", { name: "Save" }).click();
    await page.getByRole("status").getByText("Tasks connected").waitFor();
    expect(await page.getByRole("dialog").count()).toBe(0);

    // Opened again: the stored token is kept by an empty field.
    dialog = await openSettings(page);
    expect(await dialog.getByLabel("API token").getAttribute("placeholder")).toBe("Saved in the keyring (paste to replace)");
    await dialog.getByRole("button", { name: "Test connection" }).click();
    await dialog.getByText(/^Connected as Test User/).waitFor();
    await dialog.getByRole("button", { name: "Save" }).click();
    await page.getByRole("status").getByText("Tasks connected").waitFor();
    const saves = (await calls(page)).filter((c) => c.cmd === "save_tasks_settings").map((c) => c.args);
    expect(saves).toEqual([
      { serverUrl: `${tasks.url}/`, token: tasks.token },
      // The core stores the address without its trailing "/".
      { serverUrl: tasks.url, token: null },
    ]);

    dialog = await openSettings(page);
    await dialog.getByRole("button", { name: "Disconnect" }).click();
    await page.getByRole("status").getByText("Tasks disconnected").waitFor();
    dialog = await openSettings(page);
    expect(await dialog.getByRole("button", { name: "Disconnect" }).count()).toBe(0);
    expect(await dialog.getByRole("button", { name: "Save" }).isDisabled()).toBe(true);
    await page.keyboard.press("Escape");
    await page.context().close();
  });

  it("shows a rejected token and an address the core refuses", async () => {
    const page = await openPage(browser, { core, dist: dist.url });
    const dialog = await openSettings(page);
    await dialog.getByLabel("Server URL").fill(tasks.url);
    await dialog.getByLabel("API token").fill("wrong-token");
    await dialog.getByRole("button", { name: "Test connection" }).click();
    await expect.poll(() => dialog.getByRole("alert").textContent()).toBe("Tasks token is invalid or revoked.");
    await dialog.getByLabel("Server URL").fill("http://tasks.example.org");
    await dialog.getByRole("button", { name: "Test connection" }).click();
    await expect.poll(() => dialog.getByRole("alert").textContent()).toBe("The server URL must start with https://");
    await page.context().close();
  });
});
