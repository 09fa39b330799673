import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  NOT_IN_HOST,
  invoke,
  listen,
  openUrl,
  ready,
  resetForTests,
  setTitle,
  toCommandError,
  type QuillmereBridge,
} from "../src/host";

type Reply = string | (() => Promise<string>);

// A stand-in for the native bridge: records every call in order and answers
// from a per-command table (default: {"ok": null}).
function installBridge(replies: Record<string, Reply> = {}) {
  const calls: string[] = [];
  const listeners = new Map<number, (payload: unknown) => void>();
  let nextId = 1;
  const answer = (cmd: string) => {
    calls.push(cmd);
    const r = replies[cmd] ?? '{"ok":null}';
    return typeof r === "function" ? r() : Promise.resolve(r);
  };
  const stub = {
    invoke: vi.fn((cmd: string, _args: object) => answer(cmd)),
    plugin: vi.fn((cmd: string, _args: object) => answer(cmd)),
    listen: vi.fn((_event: string, cb: (payload: unknown) => void) => {
      const id = nextId++;
      listeners.set(id, cb);
      return id;
    }),
    unlisten: vi.fn((id: number) => {
      listeners.delete(id);
    }),
  } satisfies QuillmereBridge;
  globalThis.__QUILLMERE__ = stub;
  return { stub, calls, listeners };
}

function deferred() {
  let resolve!: (v: string) => void;
  const promise = new Promise<string>((r) => (resolve = r));
  return { promise, resolve };
}

beforeEach(() => resetForTests());
afterEach(() => {
  delete globalThis.__QUILLMERE__;
});

describe("app_ready", () => {
  it("goes out once, before any other command, even with concurrent callers", async () => {
    const gate = deferred();
    const { calls } = installBridge({ app_ready: () => gate.promise, a: '{"ok":"A"}', b: '{"ok":"B"}' });

    const pending = Promise.all([invoke("a"), ready(), invoke("b"), invoke("app_ready"), ready()]);
    await new Promise((r) => setTimeout(r, 0));
    expect(calls).toEqual(["app_ready"]);

    gate.resolve('{"ok":{"version":1}}');
    const [a, , b, direct] = await pending;
    expect([a, b, direct]).toEqual(["A", "B", { version: 1 }]);

    await invoke("a");
    await ready();
    expect(calls.filter((c) => c === "app_ready")).toHaveLength(1);
    expect(calls.slice(1).sort()).toEqual(["a", "a", "b"]);
  });

  it("stays failed once it fails, and blocks the commands behind it", async () => {
    const { calls } = installBridge({ app_ready: '{"err":{"kind":"needs_setup","message":"no account"}}' });
    const failure = { kind: "needs_setup", message: "no account" };

    await expect(invoke("list")).rejects.toEqual(failure);
    await expect(ready()).rejects.toEqual(failure);
    await expect(invoke("list")).rejects.toEqual(failure);
    expect(calls).toEqual(["app_ready"]);
  });

  it("rejects with a readable string when there is no bridge", async () => {
    await expect(ready()).rejects.toBe(NOT_IN_HOST);
    await expect(invoke("list")).rejects.toBe(NOT_IN_HOST);
    await expect(setTitle("x")).rejects.toBe(NOT_IN_HOST);
    await expect(listen("e", () => {})).rejects.toBe(NOT_IN_HOST);
    expect(toCommandError(NOT_IN_HOST)).toEqual({ kind: "other", message: NOT_IN_HOST });
  });
});

describe("envelopes", () => {
  const resolved: [string, unknown][] = [
    ['{"ok":{"n":1,"list":[1,2]}}', { n: 1, list: [1, 2] }],
    ['{"ok":null}', null],
    ['{"ok":false}', false],
    ['{"ok":0}', 0],
  ];
  it.each(resolved)("%s resolves to its value", async (text, value) => {
    installBridge({ cmd: text });
    await expect(invoke("cmd")).resolves.toEqual(value);
  });

  const rejected: [string, unknown][] = [
    ['{"err":{"kind":"auth","message":"bad password"}}', { kind: "auth", message: "bad password" }],
    ['{"err":{"kind":"martian","message":"odd"}}', { kind: "other", message: "odd" }],
    ['{"err":{"message":"no kind"}}', { kind: "other", message: "no kind" }],
    ['{"refused":"Not while offline."}', "Not while offline."],
  ];
  it.each(rejected)("%s rejects with %j", async (text, reason) => {
    installBridge({ cmd: text });
    await expect(invoke("cmd")).rejects.toEqual(reason);
  });

  const malformed = [
    "not json",
    "",
    "[]",
    '"ok"',
    "null",
    "{}",
    '{"result":1}',
    '{"ok":1,"err":{"kind":"other","message":"both"}}',
    '{"refused":42}',
    '{"err":"text only"}',
    '{"err":{"kind":"auth"}}',
  ];
  it.each(malformed)("%j rejects with a string naming the command", async (text) => {
    installBridge({ cmd: text });
    const reason = await invoke("cmd").then(
      () => expect.unreachable("should reject"),
      (e: unknown) => e,
    );
    expect(reason).toEqual(expect.stringMatching(/^malformed reply to cmd: /));
  });

  it("passes the arguments through to the bridge", async () => {
    const { stub } = installBridge();
    await invoke("fetch", { folder: "INBOX", limit: 50 });
    await invoke("noargs");
    expect(stub.invoke).toHaveBeenCalledWith("fetch", { folder: "INBOX", limit: 50 });
    expect(stub.invoke).toHaveBeenCalledWith("noargs", {});
  });
});

describe("toCommandError", () => {
  const cases: [string, unknown, { kind: string; message: string }][] = [
    ["refusal string", "Not while offline.", { kind: "other", message: "Not while offline." }],
    ["command error", { kind: "network", message: "timed out" }, { kind: "network", message: "timed out" }],
    ["unknown kind", { kind: "martian", message: "odd" }, { kind: "other", message: "odd" }],
    ["thrown Error", new TypeError("boom"), { kind: "other", message: "boom" }],
    ["Error without message", new TypeError(), { kind: "other", message: "TypeError" }],
    ["undefined", undefined, { kind: "other", message: "unknown error" }],
    ["empty string", "", { kind: "other", message: "unknown error" }],
  ];
  it.each(cases)("%s", (_name, input, expected) => {
    expect(toCommandError(input)).toEqual(expected);
  });
});

describe("host facilities", () => {
  it("setTitle sends the title and surfaces a refusal", async () => {
    const { stub } = installBridge();
    await setTitle("Quillmere — ready");
    expect(stub.plugin).toHaveBeenCalledWith("plugin:window|set_title", { title: "Quillmere — ready" });

    installBridge({ "plugin:window|set_title": '{"refused":"no window"}' });
    await expect(setTitle("x")).rejects.toBe("no window");
  });

  it.each(["https://example.org/a?b=c", "http://example.org", "mailto:someone@example.org"])(
    "openUrl passes %s to the opener",
    async (url) => {
      const { stub } = installBridge();
      await openUrl(url);
      expect(stub.plugin).toHaveBeenCalledWith("plugin:opener|open_url", { url });
    },
  );

  it.each(["file:///etc/passwd", "javascript:alert(1)", "data:text/html,hi", "ftp://example.org", "example.org"])(
    "openUrl refuses %s without calling the bridge",
    async (url) => {
      const { stub } = installBridge();
      await expect(openUrl(url)).rejects.toEqual(expect.stringContaining("refusing to open"));
      expect(stub.plugin).not.toHaveBeenCalled();
    },
  );
});

describe("events", () => {
  it("listen delivers payloads and unlisten detaches exactly once", async () => {
    const { stub, listeners } = installBridge();
    const got: unknown[] = [];
    const stop = await listen<{ unread: number }>("mailbox_changed", (p) => got.push(p));

    expect(stub.listen).toHaveBeenCalledWith("mailbox_changed", expect.any(Function));
    const id = stub.listen.mock.results[0]!.value as number;
    listeners.get(id)!({ unread: 3 });
    expect(got).toEqual([{ unread: 3 }]);

    stop();
    stop();
    expect(stub.unlisten).toHaveBeenCalledTimes(1);
    expect(stub.unlisten).toHaveBeenCalledWith(id);
    expect(listeners.size).toBe(0);
  });
});
