import { execFileSync } from "node:child_process";
import { mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Browser, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { calls, dovecot, launchBrowser, openPage, seedMailbox, serveDist, startCore, type Core } from "./harness";
import { header, startSmtp, type SmtpServer } from "./smtp";

// Sending from the composer through the real core to aiosmtpd, over a Dovecot folder of its own:
// what the server receives, what Dovecot records afterwards, and what a refusal leaves in the page.

let browser: Browser;
let dist: Awaited<ReturnType<typeof serveDist>>;
let core: Core;
let page: Page;
let smtp: SmtpServer;
const { port, users, password } = dovecot();
const user = users[0];
const FOLDER = "Sending";
const REFUSED = "refused@example.org";

// The machine may be busy: a send and the flag write-back after it take more than a second.
const poll = <T>(fn: () => T | Promise<T>) => expect.poll(fn, { timeout: 15_000 });

const composer = () => page.getByRole("dialog");
const field = (name: string) => composer().getByRole("textbox", { name, exact: true });
const rowButton = (subject: string) => page.getByRole("list", { name: "Messages" }).getByRole("button", { name: new RegExp(`, ${subject}(,|$)`) });

function flags(subject: string): string {
  const out = execFileSync(
    "doveadm",
    ["-c", process.env.QM_DOVECOT_CONFIG!, "fetch", "-u", user, "flags", "mailbox", FOLDER, "header", "Subject", subject],
    { encoding: "utf8" },
  );
  return out.trim().replace(/^flags:\s*/, "");
}

/** Delivers a drop as the runtime does: its "file-drag" events, here through the test bridge. */
async function drop(paths: string[]): Promise<void> {
  for (const [type, list] of [["enter", []], ["drop", paths]] as const) {
    await page.evaluate(
      ([t, p]) => (window as unknown as { __QUILLMERE__: { emit(e: string, v: unknown): void } }).__QUILLMERE__.emit("file-drag", { type: t, paths: p }),
      [type, list] as const,
    );
  }
}

beforeAll(async () => {
  seedMailbox(user, FOLDER);
  smtp = await startSmtp({ user, password, refuseRecipients: [REFUSED] });
  [browser, dist] = await Promise.all([launchBrowser(), serveDist()]);
  core = await startCore({
    accounts: [{ email: user, imap_host: "localhost", imap_port: port, smtp_host: smtp.host, smtp_port: smtp.port }],
    passwords: { [user]: password },
  });
  page = await openPage(browser, { core, dist: dist.url });
});
afterAll(async () => {
  await browser?.close();
  await Promise.all([dist?.close(), core?.stop(), smtp?.stop()]);
});

describe("sending from the composer", () => {
  it("Reply all reaches the server with the computed recipients and thread headers; Dovecot marks the message answered", async () => {
    // The folder's sync answers first, so it cannot bring back the old flags afterwards.
    const syncs = async () => (await calls(page)).filter((c) => c.cmd === "sync_folder").length;
    const before = await syncs();
    await page.getByRole("navigation", { name: "Folders" }).getByRole("button", { name: /^Sending/ }).click();
    await poll(syncs).toBeGreaterThan(before);
    await rowButton("sending-plans").click();
    await page.getByRole("heading", { name: "sending-plans", level: 2 }).waitFor();
    expect(flags("sending-plans")).not.toContain("\\Answered");

    await page.getByRole("button", { name: "Reply all", exact: true }).click();
    await composer().getByRole("heading", { name: "Reply" }).waitFor();
    // The user's own address in other capitals and the sender's second mention are left out.
    expect(await field("To").inputValue()).toBe("Ada Sender <ada@example.org>");
    expect(await field("Cc").inputValue()).toBe('"Lee, Cy" <cy@example.org>, dee@example.org');
    // Typed at the caret, which a reply puts above the quote.
    await poll(() => field("Message").evaluate((e) => e === document.activeElement)).toBe(true);
    await page.keyboard.type("Friday suits me.");
    await composer().getByRole("button", { name: "Send", exact: true }).click();
    await page.getByRole("status").getByText("Message sent", { exact: true }).waitFor();
    expect(await composer().count()).toBe(0);

    const [sent, ...more] = smtp.messages();
    expect(more).toEqual([]);
    expect(sent.mail_from).toBe(user);
    // The quoted name's comma splits nothing.
    expect(sent.rcpt_tos).toEqual(["ada@example.org", "cy@example.org", "dee@example.org"]);
    expect(sent.parsed.defects).toEqual([]);
    expect({
      to: header(sent, "To"),
      cc: header(sent, "Cc"),
      subject: header(sent, "Subject"),
      inReplyTo: header(sent, "In-Reply-To"),
      // Folded lines may leave a tab between the ids.
      references: header(sent, "References")?.split(/\s+/),
    }).toEqual({
      to: "Ada Sender <ada@example.org>",
      cc: '"Lee, Cy" <cy@example.org>, dee@example.org',
      subject: "Re: sending-plans",
      inReplyTo: "<sending-plans@example.org>",
      references: ["<first@example.org>", "<second@example.org>", "<sending-plans@example.org>"],
    });
    const text = sent.parsed.parts.find((p) => p.content_type === "text/plain")?.text?.replace(/\r\n/g, "\n");
    expect(text).toMatch(/^Friday suits me\.\n\nOn .*, Ada Sender <ada@example.org> wrote:\n> Shall we meet on Friday\?\n?$/);

    await poll(() => flags("sending-plans")).toContain("\\Answered");
  });

  // The server refuses one RCPT; the core refuses an address before connecting at all.
  it.each([
    { refusal: "by the server", bad: REFUSED, error: `outgoing server localhost: permanent error (550): 5.1.1 <${REFUSED}>: Recipient address rejected`, connects: true },
    { refusal: "by the core", bad: "bo.example.org", error: "Invalid address: bo.example.org", connects: false },
  ])("a recipient refused $refusal shows the core's text and keeps every field; corrected, it sends", async ({ bad, error, connects }) => {
    const dir = mkdtempSync(join(tmpdir(), "qm-send-"));
    const file = join(dir, "agenda.txt");
    writeFileSync(file, "1. Friday\n");
    const connections = () => smtp.log().filter((e) => e.event === "connect").length;
    const sessionsBefore = connections();
    const messagesBefore = smtp.messages().length;

    await page.getByRole("button", { name: "New message" }).click();
    await composer().getByRole("heading", { name: "New message" }).waitFor();
    const typed = { To: `Bo <bo@example.org>, ${bad}`, Subject: "Agenda", Message: "See the attached agenda." };
    await field("To").fill(typed.To);
    await field("Subject").fill(typed.Subject);
    await field("Message").fill(typed.Message);
    await drop([file]);
    const files = composer().getByRole("list", { name: "Attachments" }).getByRole("listitem");
    await poll(() => files.allTextContents()).toEqual(["📎 agenda.txt 10 B✕"]);
    await composer().getByRole("button", { name: "Send", exact: true }).click();

    const alert = composer().getByRole("alert");
    await alert.waitFor();
    expect(await alert.textContent()).toBe(error);
    for (const [name, value] of Object.entries(typed)) expect(await field(name).inputValue()).toBe(value);
    expect(await files.allTextContents()).toEqual(["📎 agenda.txt 10 B✕"]);
    expect(await composer().getByRole("button", { name: "Send", exact: true }).isEnabled()).toBe(true);
    expect(smtp.messages().length).toBe(messagesBefore);
    expect(connections() > sessionsBefore).toBe(connects);

    await field("To").fill("Bo <bo@example.org>");
    await composer().getByRole("button", { name: "Send", exact: true }).click();
    await composer().waitFor({ state: "detached" });
    const sent = smtp.messages().slice(messagesBefore);
    expect(sent.map((m) => m.rcpt_tos)).toEqual([["bo@example.org"]]);
    const attachment = sent[0].parsed.parts.find((p) => p.filename === "agenda.txt");
    expect(attachment?.text?.replace(/\r\n/g, "\n")).toBe("1. Friday\n");
  });
});
