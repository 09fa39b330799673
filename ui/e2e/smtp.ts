// aiosmtpd (tests/support/smtp-fixture) as the outgoing server of a browser test, and what it
// received. It uses Dovecot's certificate for "localhost", which the command host already trusts.
import { spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";

const SMTP_FIXTURE = new URL("../../tests/support/smtp-fixture", import.meta.url).pathname;

export interface SmtpOptions {
  user: string;
  password: string;
  /** Addresses whose RCPT TO the server refuses with a 550; the others are accepted. */
  refuseRecipients?: string[];
  /** The port to listen on, e.g. a stopped server's again; 0 or none: any free one. */
  port?: number;
}

/** A message as the server received it, read by Python's email package (tests/support/mail_parse.py). */
export interface ReceivedMessage {
  mail_from: string;
  rcpt_tos: string[];
  parsed: {
    defects: string[];
    headers: [string, string][];
    parts: { content_type: string; filename: string | null; disposition: string | null; text?: string; content_base64?: string }[];
  };
}

export interface SmtpLogEntry {
  session: number;
  event: "connect" | "command" | "auth" | "message";
  verb?: string;
  arg?: string | null;
}

export interface SmtpServer {
  /** For the account's smtp_host: the certificate names "localhost". */
  host: string;
  port: number;
  /** Every message received so far, in order. */
  messages(): ReceivedMessage[];
  /** Every record of the session log so far. */
  log(): SmtpLogEntry[];
  stop(): Promise<void>;
}

function dovecotDir(): string {
  const dir = process.env.QM_DOVECOT_DIR;
  if (!dir) throw new Error("QM_DOVECOT_DIR is not set: run the browser tests through ctest (ui_e2e)");
  return dir;
}

export async function startSmtp(options: SmtpOptions): Promise<SmtpServer> {
  const spool = mkdtempSync(join(tmpdir(), "qm-smtp-"));
  const dir = dovecotDir();
  const args = [SMTP_FIXTURE, "--cert", join(dir, "server.pem"), "--key", join(dir, "server.key"), "--dir", spool,
    "--port", String(options.port ?? 0), "--user", options.user, "--password", options.password];
  for (const address of options.refuseRecipients ?? []) args.push("--refuse-recipient", address);
  // Debian's aiosmtpd is a module of the system's Python, not of whatever python3 comes first.
  const child: ChildProcess = spawn("/usr/bin/python3", args, { stdio: ["ignore", "pipe", "inherit"] });
  const port = await new Promise<number>((resolve, reject) => {
    createInterface({ input: child.stdout! }).once("line", (line) => resolve(Number(line.split(" ")[1])));
    child.once("exit", (code) => reject(new Error(`smtp-fixture exited with ${code}`)));
  });
  const log = (): SmtpLogEntry[] => {
    const file = join(spool, "sessions.jsonl");
    if (!existsSync(file)) return [];
    return readFileSync(file, "utf8")
      .split("\n")
      .filter((line) => line !== "")
      .map((line) => JSON.parse(line) as SmtpLogEntry & { file?: string });
  };
  return {
    host: "localhost",
    port,
    log,
    // The log names a message's file only once the file is complete.
    messages: () =>
      (log() as (SmtpLogEntry & { file?: string })[])
        .filter((e) => e.event === "message")
        .map((e) => JSON.parse(readFileSync(join(spool, e.file!), "utf8")) as ReceivedMessage),
    async stop() {
      if (child.exitCode === null) {
        const exited = new Promise((r) => child.once("exit", r));
        child.kill("SIGTERM");
        await exited;
      }
      rmSync(spool, { recursive: true, force: true });
    },
  };
}

/** The decoded value of a message's first header of that name (any case), or undefined. */
export function header(message: ReceivedMessage, name: string): string | undefined {
  return message.parsed.headers.find(([n]) => n.toLowerCase() === name.toLowerCase())?.[1];
}
