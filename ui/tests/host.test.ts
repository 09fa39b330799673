import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { invoke, listen, onFileDrag, openLink, resetForTests, setTitle, type QuillmereBridge } from "../src/host";
import { deferred, settle } from "./support/fake_host";

// A stand-in for the native bridge: records every call and answers envelopes from a table.
function installBridge(replies: Record<string, () => Promise<string>> = {}) {
  const calls: string[] = [];
  const listeners = new Map<number, { event: string; cb: (p: unknown) => void }>();
  let nextId = 1;
  const answer = (cmd: string) => {
    calls.push(cmd);
    return replies[cmd]?.() ?? Promise.resolve('{"ok":null}');
  };
  const bridge: QuillmereBridge = {
    invoke: (cmd) => answer(cmd),
    plugin: (cmd) => answer(cmd),
    listen(event, cb) {
      listeners.set(nextId, { event, cb });
      return nextId++;
    },
    unlisten: vi.fn((id: number) => void listeners.delete(id)),
  };
  globalThis.__QUILLMERE__ = bridge;
  const emit = (event: string, payload: unknown) => {
    for (const l of listeners.values()) if (l.event === event) l.cb(payload);
  };
  return { bridge, calls, emit };
}

const reply = (text: string) => () => Promise.resolve(text);

beforeEach(() => resetForTests());
afterEach(() => {
  delete globalThis.__QUILLMERE__;
  vi.restoreAllMocks();
});

describe("command wrapper", () => {
  it("sends app_ready once, before anything, however many callers wait", async () => {
    const gate = deferred<string>();
    const { calls } = installBridge({ app_ready: () => gate.promise, a: reply('{"ok":"A"}') });
    const pending = Promise.all([invoke("a"), invoke("b"), invoke("a")]);
    await settle();
    expect(calls).toEqual(["app_ready"]);
    gate.resolve('{"ok":null}');
    expect(await pending).toEqual(["A", null, "A"]);
    expect(calls).toEqual(["app_ready", "a", "b", "a"]);
    await invoke("b");
    expect(calls.filter((c) => c === "app_ready")).toHaveLength(1);
  });

  it("logs an app_ready failure and still sends the calls", async () => {
    const log = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const { calls } = installBridge({ app_ready: reply('{"refused":"not yet"}'), a: reply('{"ok":1}') });
    expect(await invoke("a")).toBe(1);
    expect(calls).toEqual(["app_ready", "a"]);
    expect(log).toHaveBeenCalledWith("app_ready failed", "not yet");
  });

  it.each([
    ["an unknown kind is kept", '{"err":{"kind":"quota","message":"full"}}', { kind: "quota", message: "full" }],
    ["a known kind with its message", '{"err":{"kind":"auth","message":"no"}}', { kind: "auth", message: "no" }],
    ["no message reads as empty", '{"err":{"kind":"network"}}', { kind: "network", message: "" }],
    ["a plain refusal is other", '{"refused":"Command nope not found"}', { kind: "other", message: "Command nope not found" }],
    ["an error without a kind is other", '{"err":"boom"}', { kind: "other", message: "boom" }],
    ["a malformed reply is other", "not json", { kind: "other", message: "malformed reply to c: not valid JSON" }],
  ])("failure: %s", async (_name, envelope, expected) => {
    installBridge({ c: reply(envelope) });
    await expect(invoke("c")).rejects.toEqual(expected);
  });

  it("turns a missing bridge into a failure of kind other", async () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    await expect(invoke("a")).rejects.toMatchObject({ kind: "other" });
  });
});

describe("host facilities", () => {
  it("refuses set_title like a command, as kind other", async () => {
    installBridge({ "plugin:window|set_title": reply('{"refused":"Command plugin:window|set_title not allowed by ACL"}') });
    await expect(setTitle("x")).rejects.toEqual({
      kind: "other",
      message: "Command plugin:window|set_title not allowed by ACL",
    });
  });

  it("opens only http, https and mailto links, whatever their case", async () => {
    const { calls } = installBridge();
    for (const href of ["HTTPS://a.example", "http://b.example", "MailTo:x@y", "file:///etc/passwd", "javascript:alert(1)", "tel:1"]) {
      openLink(href);
    }
    await settle();
    expect(calls).toEqual(["plugin:opener|open_url", "plugin:opener|open_url", "plugin:opener|open_url"]);
  });

  it("ends a subscription once and delivers file drags", () => {
    const { bridge, emit } = installBridge();
    const drags: unknown[] = [];
    const stop = onFileDrag((e) => drags.push(e));
    emit("file-drag", { type: "drop", paths: ["/tmp/a b"] });
    stop();
    stop();
    emit("file-drag", { type: "leave", paths: [] });
    expect(drags).toEqual([{ type: "drop", paths: ["/tmp/a b"] }]);
    expect(bridge.unlisten).toHaveBeenCalledTimes(1);
    const other = listen("x", () => undefined);
    other();
    expect(bridge.unlisten).toHaveBeenCalledTimes(2);
  });
});
