import type { FileDragEvent } from "../../src/host";
import type { Host } from "../../src/state/runtime";
import type { AccountConfig, FolderRow, MessageSummary } from "../../src/state/types";

type Answer = (args: Record<string, unknown>) => unknown;

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

export interface Deferred<T = unknown> {
  promise: Promise<T>;
  resolve(v: T): void;
  reject(e: unknown): void;
}

export function deferred<T = unknown>(): Deferred<T> {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/**
 * A host whose commands answer from a table: a value, or a function of the arguments that returns
 * a value or a promise (throwing rejects). Unlisted commands answer null. Records every call.
 */
export function fakeHost(answers: Record<string, unknown> = {}) {
  const calls: Call[] = [];
  const titles: string[] = [];
  const listeners = new Map<string, ((payload: unknown) => void)[]>();
  const table: Record<string, unknown> = { ...answers };
  const dragListeners = new Set<(event: FileDragEvent) => void>();
  const host: Host = {
    async invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
      calls.push({ cmd, args });
      const a = table[cmd];
      return (await (typeof a === "function" ? (a as Answer)(args) : (a ?? null))) as T;
    },
    async setTitle(title) {
      titles.push(title);
    },
    listen<T>(event: string, cb: (payload: T) => void) {
      const list = listeners.get(event) ?? [];
      list.push(cb as (payload: unknown) => void);
      listeners.set(event, list);
      return () => undefined;
    },
    onFileDrag(cb) {
      dragListeners.add(cb);
      return () => dragListeners.delete(cb);
    },
  };
  return {
    host,
    calls,
    titles,
    table,
    names: () => calls.map((c) => c.cmd),
    emit(event: string, payload: unknown) {
      for (const cb of listeners.get(event) ?? []) cb(payload);
    },
    /** A "file-drag" event of the web view; returns how many listeners heard it. */
    drag(event: FileDragEvent): number {
      for (const cb of Array.from(dragListeners)) cb(event);
      return dragListeners.size;
    },
  };
}

/** Lets every pending promise continuation run. */
export async function settle(): Promise<void> {
  for (let i = 0; i < 20; i++) await Promise.resolve();
}

export function account(email: string, extra: Partial<AccountConfig> = {}): AccountConfig {
  return {
    email,
    display_name: "",
    imap_host: "imap.example.org",
    imap_port: 993,
    smtp_host: "smtp.example.org",
    smtp_port: 465,
    auth: "password",
    ...extra,
  };
}

export function row(account: string, name: string, extra: Partial<FolderRow> = {}): FolderRow {
  return {
    account,
    name,
    display: name === "INBOX" ? "Inbox" : name,
    role: name === "INBOX" ? "inbox" : null,
    depth: 0,
    unread: 0,
    ...extra,
  };
}

export function message(account: string, folder: string, uid: number, unread = false): MessageSummary {
  return {
    account,
    folder,
    uid,
    fromName: `Sender ${uid}`,
    fromAddress: `s${uid}@example.org`,
    toDisplay: "",
    subject: `Subject ${uid}`,
    date: 1700000000,
    unread,
    messageId: null,
  };
}
