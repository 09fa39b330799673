import { afterEach, describe, expect, it, vi } from "vitest";
import { initialState, type AppState } from "../../src/state/app_state";
import { listPaneText } from "../../src/mail/ListPane";
import { deleteKeyApplies, deleteMessage, markRead, requestDelete } from "../../src/state/messages";
import { createRuntime } from "../../src/state/runtime";
import { setSearchText } from "../../src/state/search";
import { account, deferred, fakeHost, message, row, settle } from "../support/fake_host";

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const A = "a@x.org";
const base = (extra: Partial<AppState> = {}): AppState => ({
  ...initialState(),
  accounts: [account(A)],
  current: { account: A, folder: "INBOX" },
  firstSyncPending: false,
  ...extra,
});

describe("list pane texts", () => {
  const m = [message(A, "INBOX", 1)];
  it.each<[string, Partial<AppState>, string | null]>([
    ["searching, no results yet", { searchText: "x" }, "Searching…"],
    ["a failed search without results", { searchText: " x ", searchFailure: { query: "x", message: "db locked" } }, "Couldn't search: db locked"],
    ["a failure of an older query", { searchText: "xy", searchFailure: { query: "x", message: "db locked" } }, "Searching…"],
    ["a failure with earlier results", { searchText: "x", searchResults: m, searchFailure: { query: "x", message: "e" } }, null],
    ["no matches", { searchText: "x", searchResults: [] }, "No matches in downloaded mail."],
    ["blanks are no search", { searchText: "   ", messages: m }, null],
    ["list unset", { messages: null }, "Loading…"],
    ["empty while syncing", { messages: [], syncsRunning: 1 }, "Loading…"],
    ["empty, not syncing", { messages: [] }, "No messages here."],
  ])("%s", (_, state, text) => expect(listPaneText(base(state))).toBe(text));
});

describe("search", () => {
  it("quick typing runs one search 200 ms after the last key; an older answer is dropped", async () => {
    vi.useFakeTimers();
    const answers = [deferred(), deferred()];
    let n = 0;
    const f = fakeHost({ search_messages: () => answers[n++].promise });
    const rt = createRuntime(f.host, base());
    for (const text of ["h", "he", "hel"]) {
      setSearchText(rt, text);
      vi.advanceTimersByTime(150);
    }
    vi.advanceTimersByTime(50);
    expect(f.calls.map((c) => c.args)).toEqual([{ query: "hel" }]);
    setSearchText(rt, "help");
    vi.advanceTimersByTime(200);
    answers[1].resolve([message(A, "INBOX", 2)]);
    answers[0].resolve([message(A, "INBOX", 1)]);
    await settle();
    expect(rt.store.get().searchResults?.map((m) => m.uid)).toEqual([2]);
  });

  it("a failure keeps earlier results and is remembered for its query", async () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    vi.useFakeTimers();
    const f = fakeHost({ search_messages: () => Promise.reject({ kind: "other", message: "db locked" }) });
    const rt = createRuntime(f.host, base());
    setSearchText(rt, "x");
    vi.advanceTimersByTime(200);
    await settle();
    expect(listPaneText(rt.store.get())).toBe("Couldn't search: db locked");
    expect(console.error).toHaveBeenCalledWith("search failed", expect.anything());
    setSearchText(rt, "");
    expect(rt.store.get().searchFailure).toBeNull();
  });
});

describe("read marks", () => {
  it("shows the mark at once in both lists and reloads the folders", async () => {
    const f = fakeHost({ list_folders: [], get_watched_folders: {} });
    const m = message(A, "INBOX", 1, true);
    const rt = createRuntime(f.host, base({ messages: [m], searchText: "s", searchResults: [m] }));
    const done = markRead(rt, m, true);
    expect(rt.store.get().messages?.[0].unread).toBe(false);
    expect(rt.store.get().searchResults?.[0].unread).toBe(false);
    await done;
    expect(f.names()).toEqual(["set_read", "list_folders", "get_watched_folders"]);
    expect(f.calls[0].args).toEqual({ account: A, folder: "INBOX", uid: 1, read: true });
  });

  it.each([
    [false, "Couldn't mark as unread: offline"],
    [true, "Couldn't mark as read: offline"],
  ])("rolls back on failure (read %s) with the banner", async (read, banner) => {
    const f = fakeHost({ set_read: () => Promise.reject({ kind: "network", message: "offline" }) });
    const m = message(A, "INBOX", 1, read === true);
    const rt = createRuntime(f.host, base({ messages: [m] }));
    const done = markRead(rt, m, read);
    expect(rt.store.get().messages?.[0].unread).toBe(!read);
    await done;
    expect(rt.store.get().messages?.[0].unread).toBe(read);
    expect(rt.store.get().banner).toBe(banner);
  });
});

describe("delete", () => {
  const trashRows = [row(A, "INBOX"), row(A, "Trash", { role: "trash" })];

  it.each([
    [false, "Moved to Trash"],
    [true, "Deleted permanently"],
  ])("answer %s shows the toast %s; the message goes at once, selection included", async (answer, toast) => {
    const m = message(A, "INBOX", 1);
    const f = fakeHost({ delete_message: answer, list_cached: [], list_folders: [], get_watched_folders: {} });
    const rt = createRuntime(f.host, base({ messages: [m, message(A, "INBOX", 2)], selectedMessage: { account: A, folder: "INBOX", uid: 1 } }));
    const done = deleteMessage(rt, m);
    expect(rt.store.get().messages?.map((x) => x.uid)).toEqual([2]);
    expect(rt.store.get().selectedMessage).toBeNull();
    await done;
    expect(rt.store.get().toast).toBe(toast);
    expect(f.names()).toEqual(["delete_message", "list_cached", "list_folders", "get_watched_folders"]);
  });

  it("a failure shows the banner and the list reload brings the message back", async () => {
    const m = message(A, "INBOX", 1);
    const f = fakeHost({
      delete_message: () => Promise.reject({ kind: "network", message: "gone" }),
      list_cached: [m],
      list_folders: [],
      get_watched_folders: {},
    });
    const rt = createRuntime(f.host, base({ messages: [m] }));
    await deleteMessage(rt, m);
    expect(rt.store.get().banner).toBe("Couldn't delete the message: gone");
    expect(rt.store.get().messages).toEqual([m]);
  });

  it("in Trash asks first; elsewhere deletes at once", () => {
    const f = fakeHost();
    const rt = createRuntime(f.host, base({ folderRows: trashRows }));
    requestDelete(rt, message(A, "Trash", 4));
    expect(rt.store.get().deleteConfirmation).toEqual({ account: A, folder: "Trash", uid: 4 });
    expect(f.calls).toEqual([]);
    requestDelete(rt, message(A, "INBOX", 5));
    expect(f.names()).toEqual(["delete_message"]);
  });

  it.each<[string, Partial<AppState>, boolean]>([
    ["selected, nothing open", {}, true],
    ["nothing selected", { selectedMessage: null }, false],
    ["Tasks view", { view: "tasks" }, false],
    ["composer open", { composer: { draft: {} as never, note: null } }, false],
    ["account dialog", { accountDialog: { account: null, mandatory: false, notice: null } }, false],
    ["delete confirmation", { deleteConfirmation: { account: A, folder: "Trash", uid: 1 } }, false],
    ["create-task dialog", { createTask: { account: A, folder: "INBOX", uid: 1 } }, false],
    ["task-server settings", { tasksSettingsRequest: { notice: null } }, false],
  ])("the Delete key applies: %s → %s", (_, state, applies) => {
    const s = base({ selectedMessage: { account: A, folder: "INBOX", uid: 1 }, ...state });
    expect(deleteKeyApplies(s, null)).toBe(applies);
  });
});
