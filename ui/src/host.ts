// The page's only way to the native host. Everything goes through the bridge object that the host
// injects into the top frame; nothing else in the page touches window.__QUILLMERE__.

/** A failed command as the screens receive it. `kind` is kept as the core sent it. */
export interface CommandError {
  kind: string;
  message: string;
}

/** What the native side injects. Every call answers with envelope JSON text. */
export interface QuillmereBridge {
  invoke(cmd: string, args: object): Promise<string>;
  plugin(cmd: string, args: object): Promise<string>;
  listen(event: string, cb: (payload: unknown) => void): number;
  unlisten(id: number): void;
}

declare global {
  var __QUILLMERE__: QuillmereBridge | undefined;
}

export type Invoke = <T = unknown>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

export interface FileDragEvent {
  type: "enter" | "over" | "drop" | "leave";
  paths: string[];
}

export const NOT_IN_HOST = "not running inside Quillmere (no native bridge on this page)";

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

export function isCommandError(e: unknown): e is CommandError {
  return isRecord(e) && typeof e.kind === "string" && typeof e.message === "string";
}

/** Any failure in the one form the screens use: an object with a kind keeps it, the rest is "other". */
export function toCommandError(e: unknown): CommandError {
  if (isRecord(e) && "kind" in e) {
    return {
      kind: typeof e.kind === "string" ? e.kind : String(e.kind),
      message: typeof e.message === "string" ? e.message : "",
    };
  }
  return { kind: "other", message: errorText(e) };
}

/** The text a "{message}" placeholder shows for a failure. */
export function errorText(e: unknown): string {
  if (isCommandError(e)) return e.message;
  if (e instanceof Error) return e.message || e.name;
  return String(e);
}

// Read at call time rather than captured at import, so a late injection still counts.
function bridge(): QuillmereBridge {
  const b = globalThis.__QUILLMERE__;
  if (!b || typeof b !== "object") throw NOT_IN_HOST;
  return b;
}

/** One envelope to a value, or a rejection: ok -> value, err -> its object, refused -> its text. */
function unwrap(cmd: string, text: unknown): unknown {
  if (typeof text !== "string") throw `malformed reply to ${cmd}: expected JSON text`;
  let env: unknown;
  try {
    env = JSON.parse(text);
  } catch {
    throw `malformed reply to ${cmd}: not valid JSON`;
  }
  if (!isRecord(env)) throw `malformed reply to ${cmd}: expected an object`;
  if ("ok" in env) return env.ok;
  if ("err" in env) throw env.err;
  if ("refused" in env) throw env.refused;
  throw `malformed reply to ${cmd}: expected ok, err or refused`;
}

async function rawInvoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
  return unwrap(cmd, await bridge().invoke(cmd, args));
}

async function plugin(cmd: string, args: Record<string, unknown>): Promise<unknown> {
  try {
    return unwrap(cmd, await bridge().plugin(cmd, args));
  } catch (e) {
    throw toCommandError(e);
  }
}

let readyPromise: Promise<void> | null = null;

// app_ready goes out once per page load, before the first command; every call waits for that one
// answer. Its failure is only logged: each command may then fail on its own.
function appReady(): Promise<void> {
  if (!readyPromise) {
    readyPromise = rawInvoke("app_ready", {}).then(
      () => undefined,
      (e) => console.error("app_ready failed", e),
    );
  }
  return readyPromise;
}

/** Calls one of the program's own commands; a failure rejects with a CommandError. */
export const invoke: Invoke = async <T>(cmd: string, args: Record<string, unknown> = {}) => {
  await appReady();
  try {
    return (await rawInvoke(cmd, args)) as T;
  } catch (e) {
    throw toCommandError(e);
  }
};

/** Subscribes to an event for the life of the page; the result ends the subscription once. */
export function listen<T = unknown>(event: string, cb: (payload: T) => void): () => void {
  const b = bridge();
  const id = b.listen(event, cb as (payload: unknown) => void);
  let active = true;
  return () => {
    if (!active) return;
    active = false;
    b.unlisten(id);
  };
}

/** The web view's file drag-and-drop from outside the program. */
export function onFileDrag(cb: (event: FileDragEvent) => void): () => void {
  return listen<FileDragEvent>("file-drag", cb);
}

export async function setTitle(title: string): Promise<void> {
  await plugin("plugin:window|set_title", { title });
}

export async function openUrl(url: string): Promise<void> {
  await plugin("plugin:opener|open_url", { url });
}

const OPENABLE = /^(https?|mailto):/i;

/** Opens a link the user followed, when it is http, https or mailto; any other link is ignored. */
export function openLink(href: string): void {
  if (!OPENABLE.test(href)) return;
  openUrl(href).catch((e) => console.error("open link failed", e));
}

/** Forgets app_ready so each test starts as a fresh page load. */
export function resetForTests(): void {
  readyPromise = null;
}
