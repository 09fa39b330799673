import { afterEach, describe, expect, it, vi } from "vitest";
import { syncing } from "../../src/state/derived";
import { selectFolder, syncFolder, toggleWatch } from "../../src/state/folders";
import { createRuntime } from "../../src/state/runtime";
import { initialState } from "../../src/state/app_state";
import type { WatchedMap } from "../../src/state/types";
import { account, deferred, fakeHost, message, settle, type Deferred } from "../support/fake_host";

afterEach(() => vi.restoreAllMocks());

const A = { account: "a@x.org", folder: "A" };
const B = { account: "a@x.org", folder: "B" };

function withAccount() {
  return { ...initialState(), accounts: [account("a@x.org")], current: A, firstSyncPending: false };
}

describe("stale answers", () => {
  it("keeps B's list when A's list_cached and sync_folder answer last", async () => {
    const pending: Record<string, Deferred[]> = { list_cached: [], sync_folder: [] };
    const f = fakeHost({
      list_cached: () => {
        const d = deferred();
        pending.list_cached.push(d);
        return d.promise;
      },
      sync_folder: () => {
        const d = deferred();
        pending.sync_folder.push(d);
        return d.promise;
      },
      list_folders: [],
      get_watched_folders: {},
    });
    const rt = createRuntime(f.host, withAccount());
    const a = selectFolder(rt, A);
    const b = selectFolder(rt, B);
    await settle();
    const [cachedA, cachedB] = pending.list_cached;
    cachedB.resolve([message("a@x.org", "B", 1)]);
    await settle();
    const syncB = pending.sync_folder[0];
    syncB.resolve([message("a@x.org", "B", 1), message("a@x.org", "B", 2)]);
    await b;
    cachedA.resolve([message("a@x.org", "A", 9)]);
    await settle();
    expect(rt.store.get().messages?.map((m) => m.uid)).toEqual([1, 2]);
    // A's selection syncs what is current once its cache read settles: B.
    const syncs = f.calls.filter((c) => c.cmd === "sync_folder").map((c) => c.args);
    expect(syncs).toEqual([B, B]);
    pending.sync_folder[1].resolve([message("a@x.org", "B", 1)]);
    await a;
    expect(rt.store.get().current).toEqual(B);
    expect(rt.store.get().messages?.map((m) => m.uid)).toEqual([1]);
  });

  it("drops A's sync answer arriving after B's", async () => {
    const syncs: Deferred[] = [];
    const f = fakeHost({
      list_cached: [],
      sync_folder: () => {
        const d = deferred();
        syncs.push(d);
        return d.promise;
      },
    });
    const rt = createRuntime(f.host, withAccount());
    const a = selectFolder(rt, A);
    await settle();
    const b = selectFolder(rt, B);
    await settle();
    syncs[1].resolve([message("a@x.org", "B", 2)]);
    await b;
    syncs[0].resolve([message("a@x.org", "A", 1)]);
    await a;
    expect(rt.store.get().messages?.map((m) => m.folder)).toEqual(["B"]);
  });

  it("leaves an empty cached answer unset and logs a cache failure", async () => {
    const log = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const sync = deferred();
    const f = fakeHost({ list_cached: [], sync_folder: () => sync.promise });
    const rt = createRuntime(f.host, withAccount());
    const done = selectFolder(rt, B);
    await settle();
    expect(rt.store.get().messages).toBeNull();
    f.table.list_cached = () => Promise.reject("broken");
    sync.resolve([]);
    await done;
    await selectFolder(rt, A);
    expect(log).toHaveBeenCalledWith("could not read cache", "broken");
  });
});

describe("sync failure", () => {
  const fail = (kind: string, message = "boom") => () => Promise.reject({ kind, message });

  it("auth asks to sign in again for the account", async () => {
    const f = fakeHost({ sync_folder: fail("auth"), list_accounts: [account("a@x.org", { auth: "google" })] });
    const rt = createRuntime(f.host, withAccount());
    await syncFolder(rt);
    expect(rt.store.get().accountDialog).toEqual({
      account: account("a@x.org", { auth: "google" }),
      mandatory: false,
      notice:
        "a@x.org: Google no longer accepts Quillmere's sign-in (it may have been revoked). Sign in with Google again.",
    });
    expect(rt.store.get().banner).toBeNull();
  });

  it.each([
    { name: "still listed: its settings", listed: [account("a@x.org"), account("b@x.org")], dialog: { account: account("a@x.org"), mandatory: false, notice: null } },
    { name: "gone, others left: a new account", listed: [account("b@x.org")], dialog: { account: null, mandatory: false, notice: null } },
    { name: "none left: mandatory", listed: [], dialog: { account: null, mandatory: true, notice: null } },
  ])("needs_setup re-reads the accounts; $name", async ({ listed, dialog }) => {
    const f = fakeHost({ sync_folder: fail("needs_setup"), list_accounts: listed });
    const rt = createRuntime(f.host, withAccount());
    await syncFolder(rt);
    expect(rt.store.get().accounts).toEqual(listed);
    expect(rt.store.get().accountDialog).toEqual(dialog);
  });

  it.each([
    ["network", { kind: "network", message: "timed out" }, "Couldn't sync with the server: timed out"],
    ["a plain text", "Command sync_folder not found", "Couldn't sync with the server: Command sync_folder not found"],
  ])("%s shows the banner and an unset list becomes empty", async (_n, error, text) => {
    const f = fakeHost({ list_cached: [], sync_folder: () => Promise.reject(error) });
    const rt = createRuntime(f.host, withAccount());
    await selectFolder(rt, A);
    expect(rt.store.get().banner).toBe(text);
    expect(rt.store.get().messages).toEqual([]);
  });

  it("keeps the cached list on failure and clears the banner when the next sync starts", async () => {
    const f = fakeHost({ list_cached: [message("a@x.org", "A", 1)], sync_folder: fail("network") });
    const rt = createRuntime(f.host, withAccount());
    await selectFolder(rt, A);
    expect(rt.store.get().messages?.map((m) => m.uid)).toEqual([1]);
    const next = deferred();
    f.table.sync_folder = () => next.promise;
    const retry = syncFolder(rt);
    expect(rt.store.get().banner).toBeNull();
    next.resolve([]);
    await retry;
  });

  it("stays syncing while any of overlapping syncs runs", async () => {
    const first = deferred();
    const second = deferred();
    const answers = [first, second];
    const f = fakeHost({ list_cached: [], sync_folder: () => answers.shift()!.promise });
    const rt = createRuntime(f.host, withAccount());
    const a = selectFolder(rt, A);
    await settle();
    const b = selectFolder(rt, B);
    await settle();
    first.resolve([]);
    await a;
    expect(syncing(rt.store.get())).toBe(true);
    second.resolve([]);
    await b;
    expect(syncing(rt.store.get())).toBe(false);
  });

  it("does nothing without an account", async () => {
    const f = fakeHost();
    const rt = createRuntime(f.host);
    await syncFolder(rt);
    expect(f.calls).toEqual([]);
  });
});

describe("watch toggle", () => {
  it.each<{ watched: WatchedMap; sent: boolean }>([
    { watched: { "a@x.org": ["INBOX", "A"] }, sent: false },
    { watched: { "a@x.org": ["INBOX"] }, sent: true },
    { watched: {}, sent: true },
  ])("sends watched $sent and takes the re-read map", async ({ watched, sent }) => {
    const f = fakeHost({ get_watched_folders: { "a@x.org": ["INBOX", "new"] } });
    const rt = createRuntime(f.host, { ...withAccount(), watched });
    await toggleWatch(rt, A);
    expect(f.calls[0]).toEqual({ cmd: "set_folder_watched", args: { account: "a@x.org", folder: "A", watched: sent } });
    expect(rt.store.get().watched).toEqual({ "a@x.org": ["INBOX", "new"] });
  });

  it("shows the banner and keeps the map on failure", async () => {
    const f = fakeHost({ set_folder_watched: () => Promise.reject({ kind: "other", message: "nope" }) });
    const rt = createRuntime(f.host, { ...withAccount(), watched: { "a@x.org": ["INBOX"] } });
    await toggleWatch(rt, A);
    expect(rt.store.get().banner).toBe("Couldn't change notifications: nope");
    expect(rt.store.get().watched).toEqual({ "a@x.org": ["INBOX"] });
  });
});
