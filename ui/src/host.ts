// The page's only way to the native host. Everything goes through the bridge
// object the host injects into the top frame; nothing else in the page should
// touch window.__QUILLMERE__ directly.

export type ErrorKind = "needs_setup" | "auth" | "network" | "keyring" | "other";

export interface CommandError {
  kind: ErrorKind;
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

export const NOT_IN_HOST = "not running inside Quillmere (no native bridge on this page)";

const ERROR_KINDS: ReadonlySet<string> = new Set<ErrorKind>([
  "needs_setup",
  "auth",
  "network",
  "keyring",
  "other",
]);

const OPENABLE_PROTOCOLS: ReadonlySet<string> = new Set(["http:", "https:", "mailto:"]);

// Read at call time rather than captured at import, so a test (or a late
// injection) can put the object in place after this module has loaded.
function bridge(): QuillmereBridge {
  const b = globalThis.__QUILLMERE__;
  if (!b || typeof b !== "object") throw NOT_IN_HOST;
  return b;
}

// Kinds this page does not know yet are shown like any other failure.
function toKind(v: unknown): ErrorKind {
  return typeof v === "string" && ERROR_KINDS.has(v) ? (v as ErrorKind) : "other";
}

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

/**
 * Turns one envelope into a value or a thrown rejection reason:
 * ok -> value, err -> CommandError, refused -> plain string.
 */
function unwrap(cmd: string, text: unknown): unknown {
  if (typeof text !== "string") {
    throw `malformed reply to ${cmd}: expected JSON text, got ${typeof text}`;
  }
  let env: unknown;
  try {
    env = JSON.parse(text);
  } catch {
    throw `malformed reply to ${cmd}: not valid JSON`;
  }
  if (!isRecord(env)) {
    throw `malformed reply to ${cmd}: expected an object`;
  }
  const present = ["ok", "err", "refused"].filter((k) => k in env);
  if (present.length !== 1) {
    throw `malformed reply to ${cmd}: expected exactly one of ok, err or refused`;
  }
  if ("ok" in env) return env.ok;
  if ("refused" in env) {
    if (typeof env.refused !== "string") {
      throw `malformed reply to ${cmd}: refusal is not text`;
    }
    throw env.refused;
  }
  const err = env.err;
  if (!isRecord(err) || typeof err.message !== "string") {
    throw `malformed reply to ${cmd}: error without a message`;
  }
  throw {
    kind: toKind(err.kind),
    message: err.message,
  } satisfies CommandError;
}

let readyPromise: Promise<unknown> | null = null;

// app_ready is the page telling the host it can start pushing state; it must go
// out exactly once per load, so every path to it shares this one promise. A
// failure stays memoised: retrying would hide a broken host behind a second try.
function sendAppReady(): Promise<unknown> {
  if (!readyPromise) {
    readyPromise = (async () => unwrap("app_ready", await bridge().invoke("app_ready", {})))();
  }
  return readyPromise;
}

export function ready(): Promise<void> {
  return sendAppReady().then(() => undefined);
}

export async function invoke<T = unknown>(
  cmd: string,
  args: Record<string, unknown> = {},
): Promise<T> {
  // An explicit app_ready shares the memoised call instead of sending another.
  if (cmd === "app_ready") return (await sendAppReady()) as T;
  await sendAppReady();
  return unwrap(cmd, await bridge().invoke(cmd, args)) as T;
}

async function plugin(cmd: string, args: Record<string, unknown>): Promise<unknown> {
  return unwrap(cmd, await bridge().plugin(cmd, args));
}

/**
 * Subscribes to a native event. Not gated on ready(): a page should be able to
 * subscribe before app_ready so it cannot miss what the host sends right after.
 */
export async function listen<T = unknown>(
  event: string,
  cb: (payload: T) => void,
): Promise<() => void> {
  const b = bridge();
  const id = b.listen(event, cb as (payload: unknown) => void);
  let active = true;
  return () => {
    // Effects' cleanups can run more than once; the host should see one unlisten.
    if (!active) return;
    active = false;
    b.unlisten(id);
  };
}

export async function setTitle(title: string): Promise<void> {
  await plugin("plugin:window|set_title", { title });
}

export async function openUrl(url: string): Promise<void> {
  let protocol: string;
  try {
    protocol = new URL(url).protocol;
  } catch {
    throw `refusing to open "${url}": not a valid URL`;
  }
  if (!OPENABLE_PROTOCOLS.has(protocol)) {
    throw `refusing to open "${url}": only http, https and mailto links are opened`;
  }
  await plugin("plugin:opener|open_url", { url });
}

/** Normalises any rejection reason from this module (or elsewhere) for display. */
export function toCommandError(e: unknown): CommandError {
  // Errors first: they carry a message too, but never one of our kinds.
  if (e instanceof Error) return { kind: "other", message: e.message || e.name };
  if (isRecord(e) && typeof e.message === "string") {
    return { kind: toKind(e.kind), message: e.message || "unknown error" };
  }
  if (typeof e === "string") return { kind: "other", message: e || "unknown error" };
  if (e === undefined || e === null) return { kind: "other", message: "unknown error" };
  return { kind: "other", message: String(e) };
}

/** Forgets the memoised app_ready so each test starts as a fresh page load. */
export function resetForTests(): void {
  readyPromise = null;
}
