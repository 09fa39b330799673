/** @vitest-environment jsdom */
import { act, cleanup, fireEvent, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import { formatMessageDate } from "../../src/mail/format";
import { FIRST_ROWS, sameRow } from "../../src/mail/ListPane";
import type { MessageSummary } from "../../src/state/types";
import type { TaskRef } from "../../src/tasks/api";
import { account, message, row, settle } from "../support/fake_host";
import { renderShell } from "../support/render";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const A = "a@x.org";
const list = () => within(screen.getByRole("list", { name: "Messages" }));
const rowButtons = () => list().getAllByRole("button").filter((b) => b.classList.contains("row-main"));
const summary = (uid: number, extra: Partial<MessageSummary> = {}): MessageSummary => ({ ...message(A, "Sent", uid), ...extra });

describe("rows", () => {
  it.each([
    ["Sent shows recipients", "Sent", "sent", "", { toDisplay: "Bo <b@x>" }, "To: Bo <b@x>"],
    ["Drafts to nobody", "Drafts", "drafts", "", { toDisplay: "" }, "To: (no recipients)"],
    ["search results show the sender", "Sent", "sent", "x", { toDisplay: "" }, "Sender 1"],
    ["no name: the address", "INBOX", "inbox", "", { fromName: "" }, "s1@example.org"],
    ["neither: unknown", "INBOX", "inbox", "", { fromName: "", fromAddress: "" }, "(unknown sender)"],
  ] as const)("%s", (_, folder, role, search, extra, sender) => {
    const m = { ...message(A, folder, 1), ...extra };
    renderShell({
      accounts: [account(A)],
      current: { account: A, folder },
      folderRows: [row(A, folder, { role })],
      messages: [m],
      searchText: search,
      searchResults: search ? [m] : null,
    });
    expect(rowButtons()[0].querySelector(".sender")?.textContent).toBe(sender);
  });

  it("names each row by sender, subject, chip, date and unread state, as drawn or not", () => {
    const m = { ...message(A, "Lists", 1, true), subject: "" };
    const read = { ...message(A, "Lists", 2), date: null };
    renderShell({
      accounts: [account(A), account("b@x.org")],
      current: { account: A, folder: "INBOX" },
      folderRows: [row(A, "Lists", { display: "Mailing lists" })],
      searchText: "q",
      searchResults: [m, read],
    });
    expect(rowButtons().map((b) => b.getAttribute("aria-label"))).toEqual([
      `Sender 1, (no subject), Mailing lists · ${A}, ${formatMessageDate(m.date)}, unread`,
      `Sender 2, ${read.subject}, Mailing lists · ${A}`,
    ]);
  });

  it("marks unread rows for assistive technology and chips search results with folder and account", () => {
    const m = { ...message(A, "Lists", 1, true), subject: "" };
    renderShell({
      accounts: [account(A), account("b@x.org")],
      current: { account: A, folder: "INBOX" },
      folderRows: [row(A, "Lists", { display: "Mailing lists" })],
      searchText: "q",
      searchResults: [m],
    });
    const b = rowButtons()[0];
    expect(within(b).getByRole("img", { name: "Unread" })).toBeTruthy();
    expect(b.querySelector(".subject")?.textContent).toBe(`Mailing lists · ${A}(no subject)`);
  });

  it("a search hides the folder's rows from everyone, and Escape brings the same rows back", async () => {
    const inbox = [message(A, "INBOX", 1), message(A, "INBOX", 2)];
    renderShell(
      { accounts: [account(A)], current: { account: A, folder: "INBOX" }, messages: inbox },
      { search_messages: [message(A, "INBOX", 2)] },
    );
    const folderRow = rowButtons()[0];
    await userEvent.type(screen.getByRole("textbox", { name: "Search all mail" }), "zz");
    expect(screen.queryByRole("list", { name: "Messages" })).toBeNull();
    expect(screen.getByText("Searching…")).toBeTruthy();
    await vi.waitFor(() => expect(rowButtons()).toHaveLength(1));
    await userEvent.keyboard("{Escape}");
    expect(rowButtons()).toHaveLength(2);
    expect(rowButtons()[0]).toBe(folderRow);
  });

  it("a long list draws its first rows at once and every row right after", async () => {
    const inbox = Array.from({ length: FIRST_ROWS * 3 }, (_, i) => message(A, "INBOX", 1000 - i));
    renderShell({ accounts: [account(A)], current: { account: A, folder: "INBOX" }, messages: inbox });
    expect(rowButtons()).toHaveLength(FIRST_ROWS);
    await vi.waitFor(() => expect(rowButtons()).toHaveLength(inbox.length));
    expect(rowButtons().at(-1)?.getAttribute("aria-label")).toContain(inbox.at(-1)?.subject);
  });

  it("redraws a row only when a field it shows changes", () => {
    const props = (m: MessageSummary, refs?: TaskRef[]) => ({
      message: m,
      selected: false,
      target: false,
      recipients: false,
      chip: null,
      refs,
      onSelect: () => undefined,
      onMenu: () => undefined,
    });
    const base = props(summary(1));
    const same = { ...base, message: { ...summary(1) } };
    expect(sameRow(base, same)).toBe(true);
    expect(sameRow(base, { ...base, message: summary(1, { unread: true }) })).toBe(false);
    expect(sameRow(base, { ...base, selected: true })).toBe(false);
    expect(sameRow(base, { ...base, refs: [] })).toBe(false);
  });

  it("a click selects; a right-click opens the menu, which goes when its message leaves the list", async () => {
    const m1 = message(A, "INBOX", 1, true);
    const m2 = message(A, "INBOX", 2);
    const { rt } = renderShell({ accounts: [account(A)], current: { account: A, folder: "INBOX" }, messages: [m1, m2] });
    await userEvent.click(rowButtons()[1]);
    expect(rt.store.get().selectedMessage).toEqual({ account: A, folder: "INBOX", uid: 2 });
    fireEvent.contextMenu(rowButtons()[0], { clientX: 20, clientY: 30 });
    const menu = screen.getByRole("menu", { name: "Message" });
    expect(within(menu).getAllByRole("menuitem").map((i) => i.textContent)).toEqual(["Reply", "Reply all", "Forward", "Create task…", "Mark as read", "Delete"]);
    expect(screen.getAllByRole("listitem")[0].className).toContain("context-target");
    act(() => rt.store.set({ messages: [m2] }));
    expect(screen.queryByRole("menu", { name: "Message" })).toBeNull();
    expect(rt.store.get().contextTarget).toBeNull();
  });

  it("Delete permanently in Trash asks first; confirming deletes and shows the toast", async () => {
    const m = message(A, "Trash", 3);
    const { rt, fake } = renderShell(
      { accounts: [account(A)], current: { account: A, folder: "Trash" }, folderRows: [row(A, "Trash", { role: "trash" })], messages: [m] },
      { delete_message: true, list_cached: [], list_folders: [row(A, "Trash", { role: "trash" })], get_watched_folders: {} },
    );
    fireEvent.contextMenu(rowButtons()[0]);
    await userEvent.click(screen.getByRole("menuitem", { name: "Delete permanently" }));
    const dialog = screen.getByRole("dialog", { name: "Delete permanently?" });
    expect(fake.names()).not.toContain("delete_message");
    await userEvent.click(within(dialog).getByRole("button", { name: "Delete permanently" }));
    await act(settle);
    expect(fake.calls[0]).toEqual({ cmd: "delete_message", args: { account: A, folder: "Trash", uid: 3 } });
    expect(rt.store.get().toast).toBe("Deleted permanently");
  });

  it("the Delete key deletes the selected message, but not from the search field", async () => {
    const m = message(A, "INBOX", 1);
    const { fake } = renderShell(
      { accounts: [account(A)], current: { account: A, folder: "INBOX" }, messages: [m], selectedMessage: { account: A, folder: "INBOX", uid: 1 } },
      { delete_message: false, list_cached: [m], list_folders: [], get_watched_folders: {} },
    );
    // The reader opens the selected message; nothing else goes out before the key.
    const others = () => fake.names().filter((n) => n !== "open_message");
    const field = screen.getByRole("textbox", { name: "Search all mail" });
    fireEvent.keyDown(field, { key: "Delete" });
    expect(others()).toEqual([]);
    fireEvent.keyDown(document.body, { key: "Delete" });
    await act(settle);
    expect(others()[0]).toBe("delete_message");
    expect(screen.getByRole("status").textContent).toBe("Moved to Trash");
  });
});

describe("task badges", () => {
  const refs: TaskRef[] = [
    { id: "t1", key: "T-1", subject: "Call back", status: { name: "Done", color: "green", category: "done" } },
    { id: "t2", key: "T-2", subject: "Pay", status: { name: "Open", color: "url(https://tracker.example/p.png)", category: "open" } },
  ];
  const connected = { server_url: "https://t", has_token: true, last_workspace_id: null };
  const withId = (uid: number, id: string | null) => ({ ...message(A, "INBOX", uid), messageId: id });

  it("looks the shown ids up 150 ms after they show and badges the rows; the badge neither selects nor opens a menu", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const { rt, fake } = renderShell(
      { accounts: [account(A)], current: { account: A, folder: "INBOX" }, messages: [withId(1, "m1@x"), withId(2, "m2@x"), withId(3, null)], tasksSettings: connected },
      { tasks_api: { status: 200, body: { "m1@x": refs } } },
    );
    expect(fake.names()).toEqual([]);
    await act(async () => {
      vi.advanceTimersByTime(150);
      await settle();
    });
    expect(fake.calls).toEqual([
      { cmd: "tasks_api", args: { method: "POST", path: "/api/v1/tasks/lookup-by-message-ids", query: null, body: { message_ids: ["m1@x", "m2@x"] } } },
    ]);
    const badge = screen.getByRole("button", { name: "2 tasks" });
    expect(badge.textContent).toBe("☑2");
    expect(badge.title).toBe("T-1 · Call back (Done)\nT-2 · Pay (Open)");
    expect(badge.className).not.toContain("done");
    fireEvent.contextMenu(badge);
    expect(rt.store.get().contextTarget).toBeNull();
    vi.useRealTimers();
    await userEvent.click(badge);
    expect(rt.store.get().selectedMessage).toBeNull();
    const dot = (name: string) => screen.getByRole("menuitem", { name }).querySelector<HTMLElement>(".status-dot")!;
    expect(dot("T-1 Call back").style.backgroundColor).toBe("green");
    expect(dot("T-2 Pay").getAttribute("style") ?? "").not.toContain("url");
    await userEvent.click(screen.getByRole("menuitem", { name: "T-2 Pay" }));
    expect(rt.store.get()).toMatchObject({ view: "tasks", selectedTask: "t2" });
  });

  it("asks nothing and shows no badge while not connected", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const { fake } = renderShell(
      { accounts: [account(A)], current: { account: A, folder: "INBOX" }, messages: [withId(1, "m1@x")], tasksSettings: { ...connected, has_token: false } },
      { tasks_api: { status: 200, body: { "m1@x": refs } } },
    );
    await act(async () => {
      vi.advanceTimersByTime(500);
      await settle();
    });
    expect(fake.names()).toEqual([]);
    expect(screen.queryByRole("button", { name: /task/ })).toBeNull();
  });
});
