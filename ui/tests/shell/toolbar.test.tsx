/** @vitest-environment jsdom */
import { act, cleanup, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it } from "vitest";
import { account, message, row } from "../support/fake_host";
import { renderShell, setNarrow } from "../support/render";

afterEach(cleanup);

const one = [account("a@x.org")];
const two = [account("a@x.org"), account("b@x.org")];
const inbox = { account: "a@x.org", folder: "INBOX" };
const unread = (n: number) => Array.from({ length: n }, (_, i) => message("a@x.org", "INBOX", i + 1, true));

async function openMore() {
  await userEvent.click(screen.getByRole("button", { name: "More actions" }));
  return screen.getByRole("menu", { name: "More actions" });
}

const itemNames = (menu: HTMLElement) => within(menu).getAllByRole("menuitem").map((i) => i.textContent);

describe("toolbar title", () => {
  it.each([
    { name: "inbox with unread: badge", state: { accounts: one, current: inbox, messages: unread(5) }, title: "Inbox", badge: "5 new" },
    {
      name: "non-inbox folder: no badge",
      state: { accounts: one, current: { account: "a@x.org", folder: "News" }, folderRows: [row("a@x.org", "News", { display: "Newsletters" })], messages: unread(2) },
      title: "Newsletters",
      badge: null,
    },
    { name: "searching: Search, no badge", state: { accounts: one, current: inbox, messages: unread(5), searchText: "x" }, title: "Search", badge: null },
    { name: "tasks view", state: { accounts: one, current: inbox, view: "tasks" as const }, title: "Tasks", badge: null },
    { name: "no row for the folder: Inbox", state: { accounts: one, current: { account: "a@x.org", folder: "Gone" }, folderRows: [row("a@x.org", "INBOX")] }, title: "Inbox", badge: null },
  ])("$name", ({ state, title, badge }) => {
    renderShell(state);
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe(title);
    if (badge) expect(screen.getByText(badge).getAttribute("role")).toBe("status");
    else expect(screen.queryByText(/ new$/)).toBeNull();
  });

  it("names the current account only with two accounts", () => {
    renderShell({ accounts: two, current: { account: "b@x.org", folder: "INBOX" } });
    expect(within(screen.getByRole("banner")).getByText("b@x.org")).toBeTruthy();
    cleanup();
    renderShell({ accounts: one, current: inbox });
    expect(within(screen.getByRole("banner")).queryByText("a@x.org")).toBeNull();
  });
});

describe("toolbar actions", () => {
  it("disables New message without an account and Refresh while syncing", () => {
    renderShell({ syncsRunning: 1 });
    expect((screen.getByRole("button", { name: "New message" }) as HTMLButtonElement).disabled).toBe(true);
    const refresh = screen.getByRole("button", { name: "Syncing…" }) as HTMLButtonElement;
    expect(refresh.disabled).toBe(true);
  });

  it("in the Tasks view Refresh is never disabled and raises the refresh key", async () => {
    const { rt } = renderShell({ accounts: one, view: "tasks", syncsRunning: 1 });
    await userEvent.click(screen.getByRole("button", { name: "Refresh" }));
    expect(rt.store.get().refreshKey).toBe(1);
  });

  it("New message opens the empty draft for the current folder's account", async () => {
    const { rt } = renderShell({ accounts: two, current: { account: "b@x.org", folder: "INBOX" } });
    await userEvent.click(screen.getByRole("button", { name: "New message" }));
    expect(rt.store.get().composer?.draft.account).toBe("b@x.org");
  });
});

describe("more menu", () => {
  it.each([
    {
      name: "one account, INBOX",
      state: { accounts: one, current: inbox },
      items: ["Mark all as read", "Add account…", "Account settings…", "Sign out…", "Tasks settings…"],
    },
    {
      name: "two accounts, a watched folder",
      state: { accounts: two, current: { account: "b@x.org", folder: "Alerts" }, watched: { "b@x.org": ["INBOX", "Alerts"] } },
      items: ["Mark all as read", "Stop notifications for Alerts", "Add account…", "Settings for b@x.org…", "Sign out of b@x.org…", "Tasks settings…"],
    },
    {
      name: "an unwatched folder",
      state: { accounts: one, current: { account: "a@x.org", folder: "News" } },
      items: ["Mark all as read", "Notify about new mail in News", "Add account…", "Account settings…", "Sign out…", "Tasks settings…"],
    },
    {
      name: "tasks view, no account",
      state: { view: "tasks" as const, current: { account: "", folder: "News" } },
      items: ["Mark all as read", "Add account…", "Tasks settings…"],
    },
  ])("$name", async ({ state, items }) => {
    renderShell(state);
    expect(itemNames(await openMore())).toEqual(items);
  });

  it("disables Mark all as read with nothing unread, and in the Tasks view", async () => {
    renderShell({ accounts: one, current: inbox, messages: [message("a@x.org", "INBOX", 1)] });
    let menu = await openMore();
    expect((within(menu).getByRole("menuitem", { name: "Mark all as read" }) as HTMLButtonElement).disabled).toBe(true);
    cleanup();
    renderShell({ accounts: one, current: inbox, messages: unread(1), view: "tasks" });
    menu = await openMore();
    expect((within(menu).getByRole("menuitem", { name: "Mark all as read" }) as HTMLButtonElement).disabled).toBe(true);
  });

  it("is marked expanded, takes the focus, and Escape gives it back to the button", async () => {
    renderShell({ accounts: one, current: inbox });
    const button = screen.getByRole("button", { name: "More actions" });
    expect(button.getAttribute("aria-haspopup")).toBe("menu");
    expect(button.getAttribute("aria-expanded")).toBe("false");
    const menu = await openMore();
    expect(button.getAttribute("aria-expanded")).toBe("true");
    // The first enabled item: nothing is unread, so not "Mark all as read".
    expect(menu.contains(document.activeElement)).toBe(true);
    expect(document.activeElement?.textContent).toBe("Add account…");
    await userEvent.keyboard("{ArrowDown}");
    expect(document.activeElement?.textContent).toBe("Account settings…");
    await userEvent.keyboard("{Escape}");
    expect(screen.queryByRole("menu")).toBeNull();
    expect(document.activeElement).toBe(button);
  });

  it("closes before running the chosen item, and on a press outside", async () => {
    const { rt } = renderShell({ accounts: one, current: inbox });
    await openMore();
    await userEvent.click(screen.getByRole("menuitem", { name: "Add account…" }));
    expect(screen.queryByRole("menu")).toBeNull();
    expect(rt.store.get().accountDialog).toEqual({ account: null, mandatory: false, notice: null });
    await openMore();
    await userEvent.click(screen.getByRole("heading", { level: 1 }));
    expect(screen.queryByRole("menu")).toBeNull();
  });
});

describe("banner and toast", () => {
  it("Retry sync runs a sync, which clears the banner; ✕ dismisses", async () => {
    const { rt, fake } = renderShell({ accounts: one, current: inbox, banner: "Couldn't delete the message: x" }, { sync_folder: [], list_folders: [], get_watched_folders: {} });
    expect(screen.getByRole("alert").textContent).toBe("Couldn't delete the message: x");
    await userEvent.click(screen.getByRole("button", { name: "Retry sync" }));
    expect(fake.names()).toContain("sync_folder");
    expect(screen.queryByRole("alert")).toBeNull();
    act(() => rt.store.set({ banner: "again" }));
    await userEvent.click(screen.getByRole("button", { name: "Dismiss" }));
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("shows the toast as a status", () => {
    renderShell({ toast: "Message sent" });
    expect(screen.getByRole("status").textContent).toBe("Message sent");
  });
});

describe("narrow layout", () => {
  it("replaces the title with the folder drop-down", async () => {
    const restore = setNarrow(true);
    try {
      const { rt } = renderShell({
        accounts: two,
        current: { account: "a@x.org", folder: "INBOX" },
        folderRows: [
          row("a@x.org", "INBOX", { unread: 2 }),
          row("a@x.org", "Sent", { role: "sent", unread: 4 }),
          row("a@x.org", "Lists/Dev", { display: "Dev", depth: 1, unread: 1 }),
        ],
        watched: { "a@x.org": ["INBOX", "Lists/Dev"] },
      });
      expect(screen.queryByRole("heading", { level: 1 })).toBeNull();
      const select = screen.getByRole("combobox", { name: "Folder" });
      expect(within(select).getAllByRole("option").map((o) => o.textContent)).toEqual([
        "Inbox (2)",
        "Sent",
        "\u00a0\u00a0Dev (1) 🔔",
        "Inbox",
        "☑ Tasks",
      ]);
      expect(within(select).getAllByRole("group").map((g) => g.getAttribute("label"))).toEqual(["a@x.org", "b@x.org"]);
      await userEvent.selectOptions(select, "☑ Tasks");
      expect(rt.store.get().view).toBe("tasks");
      expect(screen.queryByRole("textbox", { name: "Search all mail" })).toBeNull();
    } finally {
      restore();
    }
  });

  it("shows ← Back over an open message, which returns to the list", async () => {
    const restore = setNarrow(true);
    try {
      const { rt, container } = renderShell({ accounts: one, current: inbox, selectedMessage: { ...inbox, uid: 1 } });
      expect(container.firstElementChild?.className).toBe("app view-mail has-selection narrow");
      await userEvent.click(screen.getByRole("button", { name: "← Back" }));
      expect(rt.store.get().selectedMessage).toBeNull();
    } finally {
      restore();
    }
  });
});

describe("search shortcut", () => {
  it("Ctrl+F and / focus the search field; Escape clears it", async () => {
    renderShell({ accounts: one, current: inbox });
    const field = screen.getByRole("textbox", { name: "Search all mail" }) as HTMLInputElement;
    expect(field.placeholder).toBe("Search all mail…  (Ctrl+F)");
    await userEvent.keyboard("{Control>}f{/Control}");
    expect(document.activeElement).toBe(field);
    await userEvent.keyboard("hello");
    field.blur();
    await userEvent.keyboard("/");
    expect(document.activeElement).toBe(field);
    expect(field.value).toBe("hello");
    await userEvent.keyboard("{Escape}");
    expect(field.value).toBe("");
  });
});
