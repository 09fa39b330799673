// An account's life in the page against the real core: added with a password (the IMAP check on
// Dovecot, the SMTP check on aiosmtpd, the servers found through the autoconfig stub), its
// password refused later and entered anew, a Google sign-in cancelled or abandoned, and the
// account signed out. The account is a Dovecot user of this file's own, so that changing its
// password or signing it out leaves the other files' mailboxes alone.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync, renameSync, rmSync, statSync, writeFileSync } from "node:fs";
import { connect } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { autoconfigDocument, startDiscoveryStubs, type DiscoveryStubs } from "./discovery_stubs";
import { dovecot, launchBrowser, openPage, serveDist, startCore, type Core } from "./harness";
import { startSmtp, type SmtpServer } from "./smtp";

const APP_ID = "com.vandrel.quillmere";
const EMAIL = `sessions-${process.pid}@example.org`;
const FIRST_PASSWORD = `first-${process.pid}-secret`;
const SECOND_PASSWORD = `second-${process.pid}-secret`;

const dovecotDir = () => process.env.QM_DOVECOT_DIR!;

/** Gives a Dovecot user this password, adding the user when it is missing; the file is swapped whole. */
function setDovecotPassword(email: string, password: string): void {
  const file = join(dovecotDir(), "users");
  const lines = readFileSync(file, "utf8").split("\n").filter((l) => l !== "" && !l.startsWith(`${email}:`));
  lines.push(`${email}:{PLAIN}${password}::::::`);
  const next = `${file}.${process.pid}`;
  writeFileSync(next, `${lines.join("\n")}\n`, { mode: statSync(file).mode });
  renameSync(next, file);
}

/** Whether Dovecot's authentication takes this password for the user now. */
function passwordAccepted(email: string, password: string): boolean {
  try {
    execFileSync("doveadm", ["-c", process.env.QM_DOVECOT_CONFIG!, "auth", "test", email, password], { stdio: "pipe" });
    return true;
  } catch {
    return false;
  }
}

/** Whether a connection to 127.0.0.1:port is refused. */
function refused(port: number): Promise<boolean> {
  return new Promise((resolve) => {
    const socket = connect(port, "127.0.0.1");
    socket.once("connect", () => {
      socket.destroy();
      resolve(false);
    });
    socket.once("error", () => resolve(true));
  });
}

/** The addresses the command host's opener was asked to open. */
async function opened(core: Core): Promise<string[]> {
  const res = await fetch(`http://127.0.0.1:${core.port}/desktop`);
  return ((await res.json()) as { opened: string[] }).opened;
}

function filesUnder(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? filesUnder(join(dir, e.name)) : e.isFile() ? [join(dir, e.name)] : [],
  );
}

function keyringHolds(email: string): boolean {
  try {
    execFileSync("secret-tool", ["lookup", "service", APP_ID, "username", email], { stdio: "pipe" });
    return true;
  } catch {
    return false;
  }
}

let browser: Browser;
let dist: Awaited<ReturnType<typeof serveDist>>;
let stubs: DiscoveryStubs;
let smtp: SmtpServer;
let core: Core;
let caDir: string;
let page: Page;

const accountsFile = () => JSON.parse(readFileSync(join(core.configDir, "accounts.json"), "utf8")) as { email: string }[];
const dialogNamed = (name: string) => page.getByRole("dialog", { name });

beforeAll(async () => {
  setDovecotPassword(EMAIL, FIRST_PASSWORD);
  await vi.waitFor(() => expect(passwordAccepted(EMAIL, FIRST_PASSWORD)).toBe(true), { timeout: 10_000, interval: 100 });
  smtp = await startSmtp({ user: EMAIL, password: FIRST_PASSWORD });
  [browser, dist, stubs] = await Promise.all([
    launchBrowser(),
    serveDist(),
    startDiscoveryStubs({
      domains: ["example.org"],
      autoconfig: { "example.org": autoconfigDocument("example.org", ["localhost", dovecot().port], ["localhost", smtp.port]) },
    }),
  ]);
  caDir = mkdtempSync(join(tmpdir(), "qm-ca-"));
  const bundle = join(caDir, "ca.pem");
  writeFileSync(bundle, `${readFileSync(process.env.SSL_CERT_FILE!, "utf8")}\n${stubs.caPem}`);
  // The opener only records the Google address; nothing fetches it.
  core = await startCore({
    endpoints: { ...stubs.endpoints, google_auth_url: "https://accounts.test/auth" },
    env: { SSL_CERT_FILE: bundle },
  });
  page = await openPage(browser, { core, dist: dist.url });
});
afterAll(async () => {
  await browser?.close();
  await Promise.all([dist?.close(), stubs?.close(), core?.stop(), smtp?.stop()]);
  if (caDir) rmSync(caDir, { recursive: true, force: true });
});

// One page walked through in order: each step starts where the previous one left it.
describe("an account from first sign-in to sign-out", () => {
  it("refuses a wrong password keeping the fields, then adds the account with its INBOX", async () => {
    const dialog = dialogNamed("Sign in to your mailbox");
    await dialog.getByLabel("Email").fill(EMAIL);
    await dialog
      .getByText("Found localhost published by example.org. Check them under Server settings if login fails.")
      .waitFor({ timeout: 20_000 });
    expect(await dialog.getByRole("button", { name: "Other" }).getAttribute("aria-pressed")).toBe("true");
    await dialog.getByLabel("Your name").fill("Sessions");

    await dialog.getByLabel("App password").fill("not the password");
    await dialog.getByRole("button", { name: "Connect" }).click();
    await dialog
      .getByRole("alert")
      .getByText("Login failed. Check the email address and app password, and that IMAP is turned on for your mailbox.")
      .waitFor({ timeout: 20_000 });
    expect(await dialog.getByLabel("Email").inputValue()).toBe(EMAIL);
    expect(await dialog.getByLabel("Your name").inputValue()).toBe("Sessions");

    await dialog.getByLabel("App password").fill(FIRST_PASSWORD);
    await dialog.getByRole("button", { name: "Connect" }).click();
    await dialog.waitFor({ state: "detached", timeout: 20_000 });
    const inbox = page.getByRole("navigation", { name: "Folders" }).getByRole("button", { name: "Inbox" });
    await expect.poll(() => inbox.getAttribute("aria-current")).toBe("true");
    expect(accountsFile().map((a) => a.email)).toEqual([EMAIL]);
  });

  it("asks for a new password once the server refuses the saved one, and saves it", async () => {
    setDovecotPassword(EMAIL, SECOND_PASSWORD);
    // Dovecot looks at its password file at most once a second: until it has read the new one, the
    // old password still logs in, and the sync below would succeed (the same wait follows the
    // user's creation).
    await expect.poll(() => passwordAccepted(EMAIL, FIRST_PASSWORD), { timeout: 10_000 }).toBe(false);
    const port = smtp.port;
    await smtp.stop();
    smtp = await startSmtp({ user: EMAIL, password: SECOND_PASSWORD, port });

    // Whichever logs in first meets the refusal and opens the dialog: a refresh, or the INBOX
    // watcher when its own login comes late (a loaded machine). Refresh only until it is open.
    const dialog = dialogNamed("Account settings");
    const refresh = page.getByRole("button", { name: "Refresh" });
    await expect
      .poll(
        async () => {
          if (!(await dialog.isVisible())) await refresh.click({ timeout: 500 }).catch(() => {});
          return dialog.isVisible();
        },
        { timeout: 20_000, interval: 250 },
      )
      .toBe(true);
    await dialog
      .getByText(`${EMAIL}: The server rejected your saved password. It may have been revoked. Enter a new app password.`)
      .waitFor({ timeout: 20_000 });
    expect(await dialog.getByLabel("App password").inputValue()).toBe("");
    await dialog.getByLabel("App password").fill(SECOND_PASSWORD);
    await dialog.getByRole("button", { name: "Connect" }).click();
    await dialog.waitFor({ state: "detached", timeout: 20_000 });
    expect(accountsFile().map((a) => a.email)).toEqual([EMAIL]);
  });

  it("ends a Google sign-in on Cancel, and closes its loopback port when the dialog closes", async () => {
    const openAddAccount = async () => {
      await page.getByRole("button", { name: "More actions" }).click();
      await page.getByRole("menuitem", { name: "Add account…" }).click();
      return dialogNamed("Add an account");
    };
    const redirectPort = (address: string) =>
      Number(new URL(new URL(address).searchParams.get("redirect_uri")!).port);

    let dialog = await openAddAccount();
    const before = (await opened(core)).length;
    await dialog.getByRole("button", { name: "Sign in with Google" }).click();
    await expect.poll(async () => (await opened(core)).length).toBe(before + 1);
    await dialog.locator(".google-wait").getByRole("button", { name: "Cancel" }).click();
    await dialog.getByRole("alert").getByText("Google sign-in was cancelled.").waitFor({ timeout: 20_000 });
    await dialog.getByRole("button", { name: "Sign in with Google" }).waitFor();
    const first = redirectPort((await opened(core)).at(-1)!);
    expect(await refused(first)).toBe(true);

    // Closing while the sign-in waits cancels it.
    await dialog.getByRole("button", { name: "Sign in with Google" }).click();
    await expect.poll(async () => (await opened(core)).length).toBe(before + 2);
    const second = redirectPort((await opened(core)).at(-1)!);
    await dialog.locator(".actions").getByRole("button", { name: "Cancel" }).click();
    await dialog.waitFor({ state: "detached" });
    await expect.poll(() => refused(second), { timeout: 10_000 }).toBe(true);
    expect(accountsFile().map((a) => a.email)).toEqual([EMAIL]);

    // A later sign-in is not blocked by the abandoned one.
    dialog = await openAddAccount();
    await expect.poll(() => dialog.getByRole("button", { name: "Sign in with Google" }).isEnabled()).toBe(true);
    await dialog.locator(".actions").getByRole("button", { name: "Cancel" }).click();
    await dialog.waitFor({ state: "detached" });
  });

  it("signs out the only account: the mandatory dialog, and no file or keyring entry keeps a password", async () => {
    await page.getByRole("button", { name: "More actions" }).click();
    await page.getByRole("menuitem", { name: "Sign out…" }).click();
    await page.getByRole("dialog", { name: "Sign out?" }).getByRole("button", { name: "Sign out" }).click();
    await dialogNamed("Sign in to your mailbox").waitFor({ timeout: 20_000 });
    expect(accountsFile()).toEqual([]);
    expect(keyringHolds(EMAIL)).toBe(false);

    // Everything the command host wrote: its home and XDG directories.
    const root = dirname(dirname(core.configDir));
    for (const file of filesUnder(root)) {
      const bytes = readFileSync(file);
      for (const password of [FIRST_PASSWORD, SECOND_PASSWORD]) expect(bytes.includes(password), file).toBe(false);
    }
  });
});
