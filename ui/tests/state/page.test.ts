import { afterEach, describe, expect, it, vi } from "vitest";
import { initialState } from "../../src/state/app_state";
import { installHistory, openByMessageId, showToast, subscribeEvents } from "../../src/state/page";
import { createRuntime } from "../../src/state/runtime";
import { account, fakeHost, settle } from "../support/fake_host";

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("toast", () => {
  it("goes 3 s after it was shown; the same text does not extend it, another restarts", () => {
    vi.useFakeTimers();
    const rt = createRuntime(fakeHost().host);
    showToast(rt, "Message sent");
    vi.advanceTimersByTime(2000);
    showToast(rt, "Message sent");
    vi.advanceTimersByTime(999);
    expect(rt.store.get().toast).toBe("Message sent");
    vi.advanceTimersByTime(1);
    expect(rt.store.get().toast).toBeNull();

    showToast(rt, "Message sent");
    vi.advanceTimersByTime(2000);
    showToast(rt, "Moved to Trash");
    vi.advanceTimersByTime(2999);
    expect(rt.store.get().toast).toBe("Moved to Trash");
    vi.advanceTimersByTime(1);
    expect(rt.store.get().toast).toBeNull();
  });
});

// Enough of a window for the history handler: pushState, back, and popstate listeners.
function fakeWindow() {
  const target = new EventTarget();
  const history = {
    pushes: 0,
    pushState: vi.fn(() => void history.pushes++),
    back: vi.fn(() => target.dispatchEvent(new Event("popstate"))),
  };
  return Object.assign(target, { history }) as unknown as Window & { history: typeof history };
}

describe("history", () => {
  const open = { selectedMessage: { account: "a@x.org", folder: "INBOX", uid: 1 } };

  it("pushes one entry while something is open; back steps back through it", () => {
    const rt = createRuntime(fakeHost().host);
    const win = fakeWindow();
    const history = installHistory(rt, win);
    rt.store.set(open);
    rt.store.set({ selectedMessage: { account: "a@x.org", folder: "INBOX", uid: 2 } });
    expect(win.history.pushState).toHaveBeenCalledTimes(1);
    expect(win.history.pushState).toHaveBeenCalledWith({ reader: true }, "");
    history.back();
    expect(win.history.back).toHaveBeenCalledTimes(1);
    expect(rt.store.get().selectedMessage).toBeNull();
  });

  it("back without a pushed entry clears the selections at once", () => {
    const rt = createRuntime(fakeHost().host, { ...initialState(), view: "tasks", selectedMessage: open.selectedMessage });
    const win = fakeWindow();
    const history = installHistory(rt, win);
    history.back();
    expect(win.history.back).not.toHaveBeenCalled();
    expect(rt.store.get().selectedMessage).toBeNull();
    expect(rt.store.get().selectedTask).toBeNull();
  });

  it("the user's own back navigation clears both selections, and the next open pushes again", () => {
    const rt = createRuntime(fakeHost().host);
    const win = fakeWindow();
    installHistory(rt, win);
    rt.store.set(open);
    rt.store.set({ selectedTask: "T-1" });
    win.dispatchEvent(new Event("popstate"));
    expect(rt.store.get().selectedMessage).toBeNull();
    expect(rt.store.get().selectedTask).toBeNull();
    rt.store.set(open);
    expect(win.history.pushState).toHaveBeenCalledTimes(2);
  });
});

describe("events", () => {
  const base = () => ({
    ...initialState(),
    accounts: [account("a@x.org")],
    current: { account: "a@x.org", folder: "INBOX" },
    firstSyncPending: false,
  });

  it("open-message for another folder selects it first, then the message", async () => {
    const f = fakeHost({ list_cached: [], sync_folder: [] });
    const rt = createRuntime(f.host, base());
    subscribeEvents(rt, new EventTarget());
    f.emit("open-message", { account: "a@x.org", folder: "News", uid: 7 });
    expect(rt.store.get().current).toEqual({ account: "a@x.org", folder: "News" });
    expect(rt.store.get().selectedMessage).toEqual({ account: "a@x.org", folder: "News", uid: 7 });
    await settle();
    expect(f.names()).toEqual(["list_cached", "sync_folder", "list_folders", "get_watched_folders"]);
  });

  it("open-message for the current folder only selects, keeping the list", () => {
    const f = fakeHost();
    const list = [{ uid: 7 }] as never;
    const rt = createRuntime(f.host, { ...base(), messages: list });
    subscribeEvents(rt, new EventTarget());
    f.emit("open-message", { account: "a@x.org", folder: "INBOX", uid: 7 });
    expect(rt.store.get().messages).toBe(list);
    expect(f.calls).toEqual([]);
  });

  it("a notification tap asks for its target and opens nothing on null", async () => {
    const f = fakeHost({ notification_target: null });
    const rt = createRuntime(f.host, base());
    const win = new EventTarget();
    subscribeEvents(rt, win);
    win.dispatchEvent(new CustomEvent("notification-tap", { detail: "n-1" }));
    await settle();
    expect(f.calls).toEqual([{ cmd: "notification_target", args: { id: "n-1" } }]);
    expect(rt.store.get().selectedMessage).toBeNull();
  });

  it("mail-changed reloads the list, the folders and the search", async () => {
    const f = fakeHost({ list_cached: [], list_folders: [], get_watched_folders: {}, search_messages: [] });
    const rt = createRuntime(f.host, { ...base(), searchText: " hello " });
    subscribeEvents(rt, new EventTarget());
    f.emit("mail-changed", null);
    await settle();
    expect(f.names()).toEqual(["list_cached", "list_folders", "get_watched_folders", "search_messages"]);
    expect(f.calls[3].args).toEqual({ query: "hello" });
  });

  it("auth-failed opens the account's dialog with the password notice", async () => {
    const f = fakeHost({ list_accounts: [account("a@x.org")] });
    const rt = createRuntime(f.host, base());
    subscribeEvents(rt, new EventTarget());
    f.emit("auth-failed", "a@x.org");
    await settle();
    expect(rt.store.get().accountDialog?.notice).toBe(
      "a@x.org: The server rejected your saved password. It may have been revoked. Enter a new app password.",
    );
  });
});

describe("open by Message-ID", () => {
  it("an uncached Message-ID shows the toast and changes nothing else", async () => {
    const f = fakeHost({ find_message: null });
    const rt = createRuntime(f.host);
    const before = rt.store.get();
    await openByMessageId(rt, "<x@y>");
    expect(rt.store.get()).toEqual({ ...before, toast: "This email isn't in the local cache (it may be in another mailbox or deleted)." });
  });

  it("switches to the mail view and the message's folder", async () => {
    const f = fakeHost({ find_message: { account: "a@x.org", folder: "INBOX", uid: 3 }, list_cached: [], sync_folder: [] });
    const rt = createRuntime(f.host, { ...initialState(), view: "tasks", current: { account: "a@x.org", folder: "INBOX" } });
    await openByMessageId(rt, "x@y");
    expect(rt.store.get().view).toBe("mail");
    expect(rt.store.get().selectedMessage).toEqual({ account: "a@x.org", folder: "INBOX", uid: 3 });
  });

  it("a failure shows the banner", async () => {
    const f = fakeHost({ find_message: () => Promise.reject({ kind: "other", message: "db gone" }) });
    const rt = createRuntime(f.host);
    await openByMessageId(rt, "x@y");
    expect(rt.store.get().banner).toBe("Couldn't look up the email: db gone");
  });
});
