import { afterEach, describe, expect, it, vi } from "vitest";
import { initialState } from "../../src/state/app_state";
import { syncing, unreadTotal } from "../../src/state/derived";
import { startPage, syncUnreadTotal } from "../../src/state/page";
import { createRuntime } from "../../src/state/runtime";
import { account, fakeHost, message, row, settle } from "../support/fake_host";

afterEach(() => vi.restoreAllMocks());

describe("start-up", () => {
  it("issues the five calls in order, then selects the first account's INBOX", async () => {
    const f = fakeHost({
      list_accounts: [account("a@x.org"), account("b@x.org")],
      list_folders: [],
      get_watched_folders: {},
      list_cached: [],
      sync_folder: [],
    });
    const rt = createRuntime(f.host);
    await startPage(rt);
    expect(f.names().slice(0, 5)).toEqual([
      "list_accounts",
      "get_tasks_settings",
      "get_image_trust",
      "list_folders",
      "get_watched_folders",
    ]);
    expect(f.calls.slice(5, 7)).toEqual([
      { cmd: "list_cached", args: { account: "a@x.org", folder: "INBOX" } },
      { cmd: "sync_folder", args: { account: "a@x.org", folder: "INBOX" } },
    ]);
    expect(syncing(rt.store.get())).toBe(false);
  });

  it("with no account: syncing clear, an empty list and the mandatory account dialog", async () => {
    const f = fakeHost({ list_accounts: [] });
    const rt = createRuntime(f.host);
    expect(syncing(rt.store.get())).toBe(true);
    await startPage(rt);
    const s = rt.store.get();
    expect(syncing(s)).toBe(false);
    expect(s.messages).toEqual([]);
    expect(s.accountDialog).toEqual({ account: null, mandatory: true, notice: null });
    expect(f.names()).not.toContain("sync_folder");
  });

  it("logs failed settings loads and keeps their initial values", async () => {
    const log = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const fail = () => Promise.reject({ kind: "other", message: "x" });
    const f = fakeHost({ list_accounts: fail, get_tasks_settings: fail, get_image_trust: fail });
    const rt = createRuntime(f.host);
    await startPage(rt);
    expect(rt.store.get().tasksSettings).toBeNull();
    expect(rt.store.get().imageTrust).toEqual({ senders: [], domains: [] });
    expect(rt.store.get().accountDialog?.mandatory).toBe(true);
    const lines = log.mock.calls.map((c) => c[0]);
    expect(lines).toEqual(expect.arrayContaining(["could not load Tasks settings", "could not load image trust settings"]));
  });
});

describe("unread total", () => {
  const two = [account("a@x.org"), account("b@x.org")];
  it.each([
    {
      name: "two inboxes of 3 and 4",
      state: { accounts: two, folderRows: [row("a@x.org", "INBOX", { unread: 3 }), row("b@x.org", "INBOX", { unread: 4 })] },
      total: 7,
    },
    {
      name: "other folders do not count",
      state: {
        accounts: two,
        folderRows: [row("a@x.org", "INBOX", { unread: 3 }), row("a@x.org", "News", { unread: 9 })],
      },
      total: 3,
    },
    {
      name: "an account without rows counts the list of its current INBOX",
      state: {
        accounts: two,
        folderRows: [row("a@x.org", "INBOX", { unread: 1 })],
        current: { account: "b@x.org", folder: "INBOX" },
        messages: [message("b@x.org", "INBOX", 1, true), message("b@x.org", "INBOX", 2, true), message("b@x.org", "INBOX", 3)],
      },
      total: 3,
    },
    {
      name: "the list of another folder does not stand in",
      state: {
        accounts: two,
        current: { account: "b@x.org", folder: "News" },
        messages: [message("b@x.org", "News", 1, true)],
      },
      total: 0,
    },
  ])("$name", ({ state, total }) => {
    expect(unreadTotal({ ...initialState(), ...state })).toBe(total);
  });

  it("sets the title and the tray at start and on change, never twice for one value", async () => {
    const f = fakeHost();
    const rt = createRuntime(f.host);
    syncUnreadTotal(rt);
    rt.store.set({ accounts: [account("a@x.org"), account("b@x.org")] });
    rt.store.set({ folderRows: [row("a@x.org", "INBOX", { unread: 3 }), row("b@x.org", "INBOX", { unread: 4 })] });
    rt.store.set({ banner: "unrelated" });
    rt.store.set({ folderRows: [row("a@x.org", "INBOX", { unread: 3 }), row("b@x.org", "INBOX", { unread: 4 })] });
    await settle();
    expect(f.titles).toEqual(["Quillmere", "Quillmere (7)"]);
    expect(f.calls).toEqual([
      { cmd: "set_unread_count", args: { count: 0 } },
      { cmd: "set_unread_count", args: { count: 7 } },
    ]);
  });

  it("logs title and tray failures", async () => {
    const log = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const f = fakeHost({ set_unread_count: () => Promise.reject("no tray") });
    f.host.setTitle = () => Promise.reject("refused");
    syncUnreadTotal(createRuntime(f.host));
    await settle();
    expect(log.mock.calls.map((c) => c[0]).sort()).toEqual(["setTitle failed", "tray update failed"]);
  });
});
