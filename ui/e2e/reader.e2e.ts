import { mkdtempSync, readFileSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createServer, type Server } from "node:http";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { calls, dovecot, launchBrowser, openPage, seedMailbox, serveDist, startCore, type Core } from "./harness";

// The reader over one Dovecot folder of its own, seeded from the fixtures: remote images behind a loopback stub, links out
// of the sandboxed frame, a hostile message, and the history entry of an open message.

let browser: Browser;
let dist: Awaited<ReturnType<typeof serveDist>>;
let core: Core;
let page: Page;
let stub: Server;
let stubPort = 0;
const imageRequests: string[] = [];
const { port, users, password } = dovecot();
const user = users[0];
const FOLDER = "Reader";

const ATTACHMENT = "a;b\r\n\xe9;1\r\n";

/** Whether the core under test answers a command at all (another change may bring it later). */
async function hasCommand(cmd: string, args: Record<string, unknown> = {}): Promise<boolean> {
  const res = await fetch(`http://127.0.0.1:${core.port}/invoke`, { method: "POST", body: JSON.stringify({ cmd, args }) });
  const envelope = (await res.json()) as { refused?: string };
  return !(typeof envelope.refused === "string" && envelope.refused.includes("not found"));
}

async function control(path: string, body?: unknown): Promise<unknown> {
  const res = await fetch(`http://127.0.0.1:${core.port}${path}`, body === undefined ? {} : { method: "POST", body: JSON.stringify(body) });
  return res.status === 200 ? res.json() : null;
}

// The machine may be busy: a frame rebuild and its image fetch get more than a second.
const poll = <T>(fn: () => T | Promise<T>) => expect.poll(fn, { timeout: 15_000 });

const rowButton = (subject: string) => page.getByRole("list", { name: "Messages" }).getByRole("button", { name: new RegExp(`, ${subject}(,|$)`) });
const frame = () => page.frameLocator('iframe[title="Message content"]');
const opened = async () => (await calls(page)).filter((c) => c.cmd === "plugin:opener|open_url").map((c) => String(c.args.url));

async function openFolder(): Promise<void> {
  await page.getByRole("navigation", { name: "Folders" }).getByRole("button", { name: /^Reader/ }).click();
  await rowButton("reader-remote").waitFor();
}

async function show(subject: string, heading = subject): Promise<void> {
  await rowButton(subject).click();
  await page.getByRole("heading", { name: heading, level: 2 }).waitFor();
}

beforeAll(async () => {
  stub = createServer((req, res) => {
    imageRequests.push(req.url ?? "");
    res.writeHead(200, { "Content-Type": "image/gif" });
    res.end(Buffer.from("R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7", "base64"));
  });
  await new Promise<void>((r) => stub.listen(0, "127.0.0.1", r));
  const address = stub.address();
  if (!address || typeof address === "string") throw new Error("no stub port");
  stubPort = address.port;

  seedMailbox(user, FOLDER, { stub: `http://127.0.0.1:${stubPort}` });

  [browser, dist] = await Promise.all([launchBrowser(), serveDist()]);
  core = await startCore({
    accounts: [{ email: user, imap_host: "localhost", imap_port: port, smtp_host: "localhost", smtp_port: 465 }],
    passwords: { [user]: password },
  });
  page = await openPage(browser, { core, dist: dist.url });
  await openFolder();
});

afterAll(async () => {
  await browser?.close();
  await Promise.all([dist?.close(), core?.stop(), new Promise((r) => (stub ? stub.close(r) : r(null)))]);
});

describe("reader on Dovecot", () => {
  it("loads no remote image before Load once, one after; the history stays one entry deep", async () => {
    const depth = await page.evaluate(() => history.length);
    await show("reader-remote");
    await frame().getByRole("link", { name: "Upper" }).waitFor();
    // The frame's load waits for its images: a request would have reached the stub by then.
    const content = await (await page.locator('iframe[title="Message content"]').elementHandle())?.contentFrame();
    await content?.waitForLoadState("load");
    expect(imageRequests).toEqual([]);
    await page.getByRole("button", { name: "Load once" }).click();
    await poll(() => imageRequests.length).toBe(1);
    expect(imageRequests[0]).toBe("/pixel.gif");
    expect(await page.getByRole("button", { name: "Load once" }).count()).toBe(0);

    await show("reader-text");
    expect((await page.locator("pre").textContent())?.replace(/\r/g, "").trim()).toBe("Plain line one\nPlain line two");
    await show("reader-hostile");
    await show("reader-remote");
    // Coming back blocks the images again; the frame's rebuilds added no history entries.
    await page.getByRole("button", { name: "Load once" }).waitFor();
    expect(imageRequests.length).toBe(1);
    expect(await page.evaluate(() => history.length)).toBe(depth + 1);
  });

  it("opens http(s) links, also on a middle click, and nothing else; a right click on a link shows no menu", async () => {
    await show("reader-remote");
    const before = (await opened()).length;
    await frame().getByRole("link", { name: "Upper" }).click();
    await poll(async () => (await opened()).slice(before)).toEqual(["HTTPS://example.org/upper"]);
    await frame().getByRole("link", { name: "Upper" }).click({ button: "middle" });
    await poll(async () => (await opened()).length).toBe(before + 2);
    // ftp: and tel: stay links; relative and fragment links lost their href in the core.
    for (const name of ["FTP", "Tel"]) await frame().getByRole("link", { name }).click();
    for (const text of ["Relative", "Top"]) await frame().getByText(text, { exact: true }).click();
    const prevented = await frame()
      .getByRole("link", { name: "Upper" })
      .evaluate((a) => {
        const e = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
        a.dispatchEvent(e);
        return e.defaultPrevented;
      });
    expect(prevented).toBe(true);
    // Outside links the engine's menu stays only over selected text, for copying.
    const menuOverNews = (select: boolean) =>
      frame()
        .getByText("News", { exact: true })
        .evaluate((p, select) => {
          const selection = window.getSelection()!;
          selection.removeAllRanges();
          if (select) selection.selectAllChildren(p);
          const e = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
          p.dispatchEvent(e);
          return e.defaultPrevented;
        }, select);
    expect(await menuOverNews(false)).toBe(true);
    expect(await menuOverNews(true)).toBe(false);
    // A forged message from the page itself is no link from the frame.
    await page.evaluate(() => window.postMessage({ type: "quillmere-open-link", href: "https://forged.example/" }, "*"));
    // Nor is one from another frame of the page.
    await page.evaluate(() => {
      const other = document.createElement("iframe");
      other.sandbox.add("allow-scripts");
      other.srcdoc = `<script>parent.postMessage({type:"quillmere-open-link",href:"https://other-frame.example/"},"*")</script>`;
      document.body.appendChild(other);
      return new Promise((r) => other.addEventListener("load", r));
    });
    await frame().getByRole("link", { name: "Upper" }).click();
    await poll(async () => (await opened()).length).toBe(before + 3);
    expect((await opened()).slice(before)).toEqual(["HTTPS://example.org/upper", "HTTPS://example.org/upper", "HTTPS://example.org/upper"]);
  });

  it("runs nothing of a hostile message", async () => {
    const before = (await opened()).length;
    await show("reader-hostile");
    await frame().getByText("hostile").waitFor();
    await frame().getByText("Run").click();
    await page.getByRole("heading", { name: "reader-hostile", level: 2 }).waitFor();
    expect((await opened()).slice(before)).toEqual([]);
  });

  it("shows the HTML side of a multipart/alternative message", async () => {
    await show("reader-alternative");
    await frame().getByText("side", { exact: true }).waitFor();
    expect(await frame().locator("b").textContent()).toBe("side");
    expect(await frame().getByText("Plain side of the message.").count()).toBe(0);
  });

  it("opens an attachment with the desktop, saves the same bytes, and says nothing on cancel", async (ctx) => {
    if (!(await hasCommand("open_attachment"))) ctx.skip();
    await show("reader-attachment");
    const item = page.getByRole("list", { name: "Attachments" });
    await item.getByRole("button", { name: /data\.csv/ }).first().click();
    await poll(async () => ((await control("/desktop")) as { opened: string[] }).opened.length).toBe(1);
    const [openedPath] = ((await control("/desktop")) as { opened: string[] }).opened;
    expect(readFileSync(openedPath, "latin1")).toBe(ATTACHMENT);

    const target = join(mkdtempSync(join(tmpdir(), "qm-save-")), "saved.csv");
    await control("/dialogs/save", [`file://${target}`, null]);
    await item.getByRole("button", { name: "Save data.csv…" }).click();
    await page.getByRole("status").getByText(`Saved to ${target}`).waitFor();
    expect(readFileSync(target, "latin1")).toBe(ATTACHMENT);

    await item.getByRole("button", { name: "Save data.csv…" }).click();
    await poll(async () => ((await control("/desktop")) as { saves: unknown[] }).saves.length).toBe(2);
    expect(await page.getByRole("alert").count()).toBe(0);
  });

  it("Always for the sender is stored, and the sender's next message loads at once", async (ctx) => {
    if (!(await hasCommand("get_image_trust"))) ctx.skip();
    await show("reader-remote");
    const before = imageRequests.length;
    await page.getByRole("button", { name: "Always for ada@corp.example" }).click();
    await page.getByText("Images load automatically for ada@corp.example.").waitFor();
    await poll(() => imageRequests.length).toBe(before + 1);
    const file = join(core.configDir, "image_trust.json");
    await poll(() => existsSync(file) && readFileSync(file, "utf8").includes("ada@corp.example")).toBe(true);

    await show("reader-remote-later");
    await poll(() => imageRequests.includes("/later.gif")).toBe(true);
    await page.getByRole("button", { name: "Stop" }).click();
    await page.getByRole("button", { name: "Load once" }).waitFor();
  });

  it.each([
    [1600, "beside"],
    [1200, "below"],
  ])("at %i px the subject keeps one line, the actions %s it", async (width, where) => {
    await page.setViewportSize({ width, height: 800 });
    await show("reader-alternative");
    const subject = (await page.getByRole("heading", { name: "reader-alternative", level: 2 }).boundingBox())!;
    const actions = (await page.locator(".message-actions").boundingBox())!;
    const lineHeight = await page.locator(".message-subject").evaluate((h) => parseFloat(getComputedStyle(h).lineHeight));
    expect(subject.height).toBeLessThan(lineHeight * 1.5);
    if (where === "beside") {
      expect(actions.x).toBeGreaterThanOrEqual(subject.x + subject.width);
      expect(actions.y).toBeLessThan(subject.y + subject.height);
    }
    else expect(actions.y).toBeGreaterThanOrEqual(subject.y + subject.height);
    await page.setViewportSize({ width: 1200, height: 800 });
  });

  it("narrow: the HTML frame fills the reader pane under the header", async () => {
    await show("reader-alternative");
    await page.setViewportSize({ width: 700, height: 800 });
    const pane = (await page.getByRole("region", { name: "Reader" }).boundingBox())!;
    const frameBox = (await page.locator('iframe[title="Message content"]').boundingBox())!;
    expect(Math.abs(frameBox.y + frameBox.height - (pane.y + pane.height))).toBeLessThan(2);
    expect(frameBox.height).toBeGreaterThan(400);
    await page.setViewportSize({ width: 1200, height: 800 });
  });

  it("narrow: ← Back and the browser's back both return to the list", async () => {
    await page.setViewportSize({ width: 700, height: 800 });
    // The message still open from before fills the narrow window.
    await page.getByRole("button", { name: "← Back" }).click();
    await rowButton("reader-remote").waitFor();
    await show("reader-text");
    await page.getByRole("button", { name: "← Back" }).click();
    await rowButton("reader-remote").waitFor();
    expect(await page.getByRole("button", { name: "← Back" }).count()).toBe(0);
    await show("reader-text");
    await page.goBack();
    await rowButton("reader-remote").waitFor();
    expect(await page.getByRole("heading", { name: "reader-text", level: 2 }).count()).toBe(0);
    await page.setViewportSize({ width: 1200, height: 800 });
  });
});
