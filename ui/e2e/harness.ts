// Runs the built page (ui/dist, the files the program embeds) in Debian's Chromium against the
// real core: qm_command_host with its own XDG directories. A test bridge is injected into the top
// frame from outside, speaking to the command host as the native bridge speaks to the core.
import { spawn, execFileSync, type ChildProcess } from "node:child_process";
import { mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync, mkdirSync, existsSync } from "node:fs";
import { createServer, type Server } from "node:http";
import { tmpdir } from "node:os";
import { extname, join, normalize } from "node:path";
import { createInterface } from "node:readline";
import { chromium, type Browser, type BrowserContextOptions, type Page } from "playwright-core";

const APP_ID = "com.vandrel.quillmere";
const DIST = new URL("../dist/", import.meta.url).pathname;
const WITH_KEYRING = new URL("../../tests/support/with-keyring", import.meta.url).pathname;
const TASK_SERVER = new URL("../../tests/support/fake-task-server", import.meta.url).pathname;

export interface AccountSetting {
  email: string;
  imap_host: string;
  imap_port: number;
  smtp_host?: string;
  smtp_port?: number;
  auth?: "password" | "google";
}

export interface CoreOptions {
  accounts?: AccountSetting[];
  /** e-mail → password, stored on the test keyring. */
  passwords?: Record<string, string>;
  endpoints?: Record<string, unknown>;
  /** Added to the command host's environment. */
  env?: Record<string, string>;
  /**
   * A keyring of the core's own instead of the run's shared one: for secrets that every other
   * core would see, such as the task server's token.
   */
  ownKeyring?: boolean;
}

export interface Core {
  port: number;
  configDir: string;
  writeAccounts(accounts: AccountSetting[]): void;
  stop(): Promise<void>;
}

function required(name: string): string {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run the browser tests through ctest (ui_e2e)`);
  return value;
}

export function storePassword(email: string, password: string): void {
  execFileSync("secret-tool", ["store", "--label", `test ${email}`, "service", APP_ID, "username", email], {
    input: password,
  });
}

export async function startCore(options: CoreOptions = {}): Promise<Core> {
  const dir = mkdtempSync(join(tmpdir(), "qm-e2e-"));
  const env = {
    ...process.env,
    HOME: join(dir, "home"),
    XDG_CONFIG_HOME: join(dir, "config"),
    XDG_CACHE_HOME: join(dir, "cache"),
    XDG_DATA_HOME: join(dir, "data"),
    ...options.env,
  };
  const configDir = join(env.XDG_CONFIG_HOME, APP_ID);
  mkdirSync(configDir, { recursive: true });
  mkdirSync(env.HOME, { recursive: true });
  const writeAccounts = (accounts: AccountSetting[]) =>
    writeFileSync(join(configDir, "accounts.json"), JSON.stringify(accounts, null, 2));
  if (options.accounts) writeAccounts(options.accounts);
  const passwords = Object.entries(options.passwords ?? {});
  if (!options.ownKeyring) for (const [email, password] of passwords) storePassword(email, password);
  const args: string[] = [];
  if (options.endpoints) {
    const file = join(dir, "endpoints.json");
    writeFileSync(file, JSON.stringify(options.endpoints));
    args.push("--endpoints", file);
  }
  let child: ChildProcess;
  if (options.ownKeyring) {
    // The host replaces the shell, whose pid comes first: ending the host ends the keyring's run.
    passwords.forEach(([email, password], i) => Object.assign(env, { [`QM_E2E_EMAIL_${i}`]: email, [`QM_E2E_PASSWORD_${i}`]: password }));
    const store = passwords
      .map((_, i) => `printf %s "$QM_E2E_PASSWORD_${i}" | secret-tool store --label test service ${APP_ID} username "$QM_E2E_EMAIL_${i}"`)
      .join(" && ");
    const script = `${store ? `${store} && ` : ""}echo $$ && exec "$0" "$@"`;
    // Set, it would make with-keyring join the run's session bus instead of starting its own.
    delete (env as NodeJS.ProcessEnv).QM_WITH_KEYRING_INNER;
    child = spawn(WITH_KEYRING, ["sh", "-c", script, required("QM_COMMAND_HOST"), ...args], { env, stdio: ["ignore", "pipe", "inherit"] });
  } else {
    child = spawn(required("QM_COMMAND_HOST"), args, { env, stdio: ["ignore", "pipe", "inherit"] });
  }
  let hostPid = child.pid!;
  const port = await new Promise<number>((resolve, reject) => {
    const lines = createInterface({ input: child.stdout! });
    let first = options.ownKeyring;
    lines.on("line", (line) => {
      if (first) {
        hostPid = Number(line);
        first = false;
      } else resolve(Number(line));
    });
    child.once("exit", (code) => reject(new Error(`qm_command_host exited with ${code}`)));
  });
  return {
    port,
    configDir,
    writeAccounts,
    async stop() {
      if (child.exitCode === null) {
        const exited = new Promise((r) => child.once("exit", r));
        process.kill(hostPid, "SIGTERM");
        await exited;
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

const TYPES: Record<string, string> = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css" };

/** Serves ui/dist as the program does: a path that names no file answers with the document. */
export async function serveDist(): Promise<{ url: string; close(): Promise<void> }> {
  if (!existsSync(join(DIST, "index.html"))) throw new Error("ui/dist is missing: build the page first");
  const server: Server = createServer((req, res) => {
    const path = normalize(decodeURIComponent((req.url ?? "/").split("?")[0])).replace(/^(\.\.[/\\])+/, "");
    let file = join(DIST, path);
    if (!file.startsWith(DIST) || !existsSync(file) || path.endsWith("/")) file = join(DIST, "index.html");
    res.writeHead(200, { "Content-Type": TYPES[extname(file)] ?? "application/octet-stream" });
    res.end(readFileSync(file));
  });
  await new Promise<void>((r) => server.listen(0, "127.0.0.1", r));
  const address = server.address();
  if (!address || typeof address === "string") throw new Error("no port");
  return {
    url: `http://127.0.0.1:${address.port}/`,
    close: () => new Promise((r) => server.close(() => r())),
  };
}

export function launchBrowser(extraArgs: string[] = []): Promise<Browser> {
  return chromium.launch({
    executablePath: process.env.QM_CHROMIUM ?? "/usr/bin/chromium",
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--no-first-run", ...extraArgs],
  });
}

export interface Recorded {
  kind: "invoke" | "plugin";
  cmd: string;
  args: Record<string, unknown>;
  at: number;
  /** When an invoke's answer reached the page. */
  done?: number;
}

// Runs in the page before its own script, in the top frame only: the native bridge's shape, over
// HTTP to the command host. The host facilities answer as the native side does.
function testBridge(hostUrl: string) {
  // Only our pages: a blank document between two has no bridge.
  if (window !== window.top || !location.protocol.startsWith("http")) return;
  const calls: unknown[] = [];
  const listeners = new Map<number, { event: string; cb: (p: unknown) => void }>();
  const subscribed = new Set<string>();
  let nextId = 1;
  // The host keeps every event for a page that subscribes late; a reloaded page resumes after
  // the last one its predecessor heard, as a new page of the program hears nothing from before.
  const LAST_EVENT = "qm-e2e-last-event";
  let since: string | null = null;
  try {
    since = sessionStorage.getItem(LAST_EVENT);
  } catch {
    // No storage in an opaque origin such as about:blank.
  }
  const events = new EventSource(`${hostUrl}/events${since ? `?since=${since}` : ""}`);
  const allowed = ["plugin:event|listen", "plugin:event|unlisten", "plugin:window|set_title", "plugin:opener|open_url"];
  const record = (kind: string, cmd: string, args: object) => {
    const entry: { kind: string; cmd: string; args: object; at: number; done?: number } = { kind, cmd, args, at: performance.now() };
    calls.push(entry);
    return entry;
  };
  // Calls go over one WebSocket, many at a time, as the program's message handler takes them: a
  // fetch per call would cost the page far more than the native bridge does, and would queue
  // behind the browser's six connections to one host.
  const socket = new WebSocket(`${hostUrl.replace(/^http/, "ws")}/bridge`);
  const answers = new Map<number, { resolve(text: string): void; reject(e: Error): void }>();
  let nextCall = 1;
  let closed: Error | null = null;
  const opened = new Promise<void>((resolve) => socket.addEventListener("open", () => resolve(), { once: true }));
  socket.addEventListener("message", (e) => {
    const text = String((e as MessageEvent).data);
    const newline = text.indexOf("\n");
    const id = Number(text.slice(0, newline));
    answers.get(id)?.resolve(text.slice(newline + 1));
    answers.delete(id);
  });
  // As a fetch to a stopped core fails: every open call and every later one.
  socket.addEventListener("close", () => {
    closed = new TypeError("the command host closed the bridge");
    for (const answer of answers.values()) answer.reject(closed);
    answers.clear();
  });
  const bridge = {
    async invoke(cmd: string, args: object) {
      const entry = record("invoke", cmd, args);
      if (socket.readyState === WebSocket.CONNECTING) await Promise.race([opened, new Promise((r) => socket.addEventListener("close", r))]);
      if (closed) throw closed;
      const id = nextCall++;
      const text = await new Promise<string>((resolve, reject) => {
        answers.set(id, { resolve, reject });
        socket.send(`${id}\n${JSON.stringify({ cmd, args })}`);
      });
      entry.done = performance.now();
      return text;
    },
    async plugin(cmd: string, args: Record<string, unknown>) {
      record("plugin", cmd, args);
      if (!allowed.includes(cmd)) return JSON.stringify({ refused: `Command ${cmd} not allowed by ACL` });
      if (cmd === "plugin:window|set_title") document.title = String(args.title);
      if (cmd === "plugin:opener|open_url" && !/^(https?:\/\/|mailto:|tel:)/i.test(String(args.url))) {
        return JSON.stringify({ refused: `Not allowed to open url ${args.url}` });
      }
      return JSON.stringify({ ok: null });
    },
    listen(event: string, cb: (p: unknown) => void) {
      listeners.set(nextId, { event, cb });
      if (!subscribed.has(event)) {
        subscribed.add(event);
        events.addEventListener(event, (e) => {
          const message = e as MessageEvent;
          if (message.lastEventId) window.sessionStorage.setItem(LAST_EVENT, message.lastEventId);
          bridge.emit(event, JSON.parse(message.data));
        });
      }
      return nextId++;
    },
    unlisten(id: number) {
      listeners.delete(id);
    },
    emit(event: string, payload: unknown) {
      for (const l of Array.from(listeners.values())) if (l.event === event) l.cb(payload);
    },
  };
  Object.defineProperty(window, "__QUILLMERE__", { value: Object.freeze(bridge) });
  Object.defineProperty(window, "__qmCalls", { value: calls });
}

export interface PageOptions extends BrowserContextOptions {
  core: Core;
  dist: string;
}

export async function openPage(browser: Browser, { core, dist, ...context }: PageOptions): Promise<Page> {
  const ctx = await browser.newContext({ viewport: { width: 1200, height: 800 }, ...context });
  await ctx.addInitScript(testBridge, `http://127.0.0.1:${core.port}`);
  const page = await ctx.newPage();
  page.on("console", (m) => {
    if (m.type() === "error") console.log(`[page] ${m.text()}`);
  });
  await page.goto(dist);
  return page;
}

export function calls(page: Page): Promise<Recorded[]> {
  return page.evaluate(() => (window as unknown as { __qmCalls: Recorded[] }).__qmCalls.slice());
}

export async function waitForTitle(page: Page, title: string, timeout = 30_000): Promise<void> {
  await page.waitForFunction((t) => document.title === t, title, { timeout });
}

/** Appends a message to a Dovecot user's INBOX behind the program's back, as mail arrives. */
export function deliver(user: string, subject: string): void {
  const message = `From: Someone <someone@example.org>\r\nTo: ${user}\r\nSubject: ${subject}\r\nDate: Mon, 01 Jan 2024 10:00:00 +0000\r\nMessage-ID: <${subject.replace(/\W/g, "")}.${Date.now()}@example.org>\r\n\r\nHello.\r\n`;
  execFileSync("doveadm", ["-c", required("QM_DOVECOT_CONFIG"), "save", "-u", user, "-m", "INBOX"], { input: message });
}

export function dovecot() {
  return {
    port: Number(required("QM_DOVECOT_PORT")),
    users: [required("QM_DOVECOT_USER"), required("QM_DOVECOT_USER2")],
    password: required("QM_DOVECOT_PASSWORD"),
  };
}

const FIXTURES = new URL("../../tests/fixtures/mail-screens/", import.meta.url).pathname;

function doveadmRun(args: string[], input?: string): string {
  return execFileSync("doveadm", ["-c", required("QM_DOVECOT_CONFIG"), ...args], { input, encoding: "utf8", stdio: "pipe" });
}

/**
 * Creates a mailbox of tests/fixtures/mail-screens/ (a folder there, subfolders included) for the
 * user and appends its messages in name order, with the flags of a side file NAME.eml.flags.
 * "{{key}}" in a message becomes values[key], e.g. the origin of a stub that only exists now.
 */
export function seedMailbox(user: string, mailbox: string, values: Record<string, string> = {}): void {
  try {
    doveadmRun(["mailbox", "create", "-u", user, mailbox]);
  } catch (e) {
    // Sent and Trash exist from the start.
    if (!/already exists/i.test(String((e as { stderr?: unknown }).stderr))) throw e;
  }
  const dir = join(FIXTURES, mailbox);
  const entries = readdirSync(dir, { withFileTypes: true }).sort((a, b) => (a.name < b.name ? -1 : 1));
  for (const entry of entries) {
    if (entry.isDirectory()) {
      seedMailbox(user, `${mailbox}/${entry.name}`, values);
      continue;
    }
    if (!entry.name.endsWith(".eml")) continue;
    const text = readFileSync(join(dir, entry.name), "utf8").replace(/\{\{(\w+)\}\}/g, (whole, key: string) => {
      if (!(key in values)) throw new Error(`${entry.name}: no value for ${whole}`);
      return values[key];
    });
    doveadmRun(["save", "-u", user, "-m", mailbox], text);
    const flagFile = join(dir, `${entry.name}.flags`);
    if (existsSync(flagFile)) {
      const messageId = /^Message-ID: (.*)$/im.exec(text)?.[1]?.trim();
      if (!messageId) throw new Error(`${entry.name}: flags need a Message-ID`);
      doveadmRun(["flags", "add", "-u", user, readFileSync(flagFile, "utf8").trim(), "mailbox", mailbox, "header", "Message-ID", messageId]);
    }
  }
}

export interface TaskServer {
  url: string;
  token: string;
  /** POST to the fake's control interface, e.g. "seed" with tasks. */
  control(path: string, body: unknown): Promise<unknown>;
  stop(): Promise<void>;
}

/** The fake task server over plain HTTP on loopback, which the core accepts for a local host. */
export async function startTaskServer(): Promise<TaskServer> {
  const token = "e2e-task-token";
  const child = spawn(TASK_SERVER, ["--bind", "127.0.0.1", "--token", token], { stdio: ["ignore", "pipe", "inherit"] });
  const port = await new Promise<number>((resolve, reject) => {
    createInterface({ input: child.stdout! }).once("line", (line) => resolve(Number(line)));
    child.once("exit", (code) => reject(new Error(`fake-task-server exited with ${code}`)));
  });
  const url = `http://127.0.0.1:${port}`;
  return {
    url,
    token,
    async control(path, body) {
      const res = await fetch(`${url}/_fake/${path}`, { method: "POST", body: JSON.stringify(body) });
      if (!res.ok) throw new Error(`fake task server ${path}: HTTP ${res.status}`);
      return res.json();
    },
    async stop() {
      if (child.exitCode === null) {
        const exited = new Promise((r) => child.once("exit", r));
        child.kill("SIGTERM");
        await exited;
      }
    },
  };
}

/** Calls a command of the core directly, as the page would; answers its envelope. */
export async function invokeCore(core: Core, cmd: string, args: Record<string, unknown>): Promise<{ ok?: unknown; err?: unknown }> {
  const res = await fetch(`http://127.0.0.1:${core.port}/invoke`, { method: "POST", body: JSON.stringify({ cmd, args }) });
  return res.json();
}
