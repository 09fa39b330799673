/** @vitest-environment jsdom */
import { act, cleanup, fireEvent, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it } from "vitest";
import { account, deferred, row, settle } from "../support/fake_host";
import { renderShell } from "../support/render";

afterEach(cleanup);

const A = "a@x.org";
const B = "b@x.org";
const folders = () => within(screen.getByRole("navigation", { name: "Folders" }));
const folder = (name: string | RegExp) => folders().getByRole("button", { name });

describe("sidebar", () => {
  it("shows an account without folder rows as one Inbox, which selects and syncs INBOX", async () => {
    const { fake } = renderShell({ accounts: [account(A)], current: { account: A, folder: "Other" } }, { list_cached: [], sync_folder: [], list_folders: [], get_watched_folders: {} });
    const buttons = folders().getAllByRole("button").map((b) => b.textContent);
    expect(buttons).toEqual(["📥Inbox", "☑Tasks"]);
    await userEvent.click(folder("Inbox"));
    await settle();
    expect(fake.calls.slice(0, 2)).toEqual([
      { cmd: "list_cached", args: { account: A, folder: "INBOX" } },
      { cmd: "sync_folder", args: { account: A, folder: "INBOX" } },
    ]);
  });

  it("shows counts only outside sent, drafts, junk and trash; bold with them; indents by depth", () => {
    const rows = [
      row(A, "INBOX", { unread: 2 }),
      row(A, "Sent", { role: "sent", unread: 3 }),
      row(A, "Drafts", { role: "drafts", unread: 3 }),
      row(A, "Junk", { role: "junk", unread: 3 }),
      row(A, "Trash", { role: "trash", unread: 3 }),
      row(A, "Lists/Deep/Here", { display: "Here", depth: 2, unread: 0 }),
    ];
    renderShell({ accounts: [account(A)], current: { account: A, folder: "INBOX" }, folderRows: rows });
    const text = folders().getAllByRole("button").map((b) => b.textContent);
    expect(text).toEqual(["📥Inbox 2", "📤Sent", "📝Drafts", "⚠️Junk", "🗑️Trash", "📁Here", "☑Tasks"]);
    expect(folder(/^Inbox/).className).toContain("has-unread");
    expect(folder(/^Sent/).className).not.toContain("has-unread");
    expect(folder(/^Here/).style.paddingLeft).toBe("40px");
    expect(folder(/^Here/).title).toBe("Lists/Deep/Here");
    expect(folder(/^Inbox/).getAttribute("aria-current")).toBe("true");
  });

  it("INBOX has no bell and no menu; another folder's menu turns its bell off once the map is re-read", async () => {
    const map = deferred();
    const { fake } = renderShell(
      {
        accounts: [account(A)],
        current: { account: A, folder: "INBOX" },
        folderRows: [row(A, "INBOX"), row(A, "Alerts")],
        watched: { [A]: ["INBOX", "Alerts"] },
      },
      { get_watched_folders: () => map.promise },
    );
    expect(within(folder(/^Inbox/)).queryByRole("img")).toBeNull();
    fireEvent.contextMenu(folder(/^Inbox/));
    expect(screen.queryByRole("menu")).toBeNull();
    expect(within(folder(/^Alerts/)).getByRole("img", { name: "Notifies about new mail" })).toBeTruthy();
    fireEvent.contextMenu(folder(/^Alerts/), { clientX: 10, clientY: 10 });
    await userEvent.click(screen.getByRole("menuitem", { name: "Stop notifications for Alerts" }));
    expect(fake.calls[0]).toEqual({ cmd: "set_folder_watched", args: { account: A, folder: "Alerts", watched: false } });
    expect(within(folder(/^Alerts/)).queryByRole("img")).not.toBeNull();
    await act(async () => map.resolve({ [A]: ["INBOX"] }));
    expect(within(folder(/^Alerts/)).queryByRole("img")).toBeNull();
  });

  it("with two accounts: headers collapse, a collapsed one shows its inbox count, none at 0", async () => {
    renderShell({
      accounts: [account(A), account(B)],
      current: { account: A, folder: "INBOX" },
      folderRows: [row(A, "INBOX", { unread: 3 }), row(B, "INBOX", { unread: 0 })],
    });
    const headerA = folders().getByRole("button", { name: A });
    expect(headerA.getAttribute("aria-expanded")).toBe("true");
    expect(headerA.title).toBe(`${A} (right-click for settings)`);
    await userEvent.click(headerA);
    await userEvent.click(folders().getByRole("button", { name: B }));
    expect(folders().getByRole("button", { name: `${A} 3` }).getAttribute("aria-expanded")).toBe("false");
    expect(folders().getByRole("button", { name: B }).textContent).toBe(`▸${B}`);
    expect(folders().getAllByRole("button").map((b) => b.textContent)).toEqual([`▸${A} 3`, `▸${B}`, "☑Tasks"]);
    fireEvent.contextMenu(folders().getByRole("button", { name: B }), { clientX: 5, clientY: 5 });
    const menu = screen.getByRole("menu", { name: B });
    expect(within(menu).getAllByRole("menuitem").map((i) => i.textContent)).toEqual(["Account settings…", "Sign out…"]);
  });

  it("in the Tasks view marks Tasks active and no folder; a folder click returns to mail", async () => {
    const { rt } = renderShell({ accounts: [account(A)], current: { account: A, folder: "INBOX" }, view: "tasks" }, { list_cached: [], sync_folder: [], list_folders: [], get_watched_folders: {} });
    expect(folder("Tasks").getAttribute("aria-current")).toBe("true");
    expect(folder("Inbox").getAttribute("aria-current")).toBeNull();
    await userEvent.click(folder("Inbox"));
    expect(rt.store.get().view).toBe("mail");
  });
});
