/** @vitest-environment jsdom */
import { act, cleanup, fireEvent, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { AppState } from "../../src/state/app_state";
import { emptyDraft, type MessageView } from "../../src/state/types";
import { account, settle } from "../support/fake_host";
import { renderShell } from "../support/render";

vi.setConfig({ testTimeout: 30_000 });
afterEach(cleanup);

const A = "a@x.org";
const at = { account: A, folder: "INBOX", uid: 3 };
const VIEW: MessageView = {
  uid: 3,
  subject: "Plans",
  from: "Bo <bo@x.org>",
  fromAddress: "bo@x.org",
  to: [A],
  cc: [],
  replyTo: [],
  date: null,
  messageId: "p1@x.org",
  references: [],
  quoteText: "",
  html: null,
  text: "hi",
  hasRemoteContent: false,
  attachments: [],
};
const ANSWERS = { list_cached: [], sync_folder: [], list_folders: [], get_watched_folders: {}, open_message: VIEW, peek_message: VIEW };

async function shell(state: Partial<AppState>) {
  const r = renderShell({ accounts: [account(A)], current: { account: A, folder: "INBOX" }, messages: [], selectedMessage: at, ...state }, ANSWERS);
  await act(settle);
  return r;
}

const inert = (el: Element) => el.closest("[inert]") !== null;
const dialog = (name?: string) => screen.getByRole("dialog", name ? { name } : {});

describe("an open modal", () => {
  it("composer: the page behind is inert, Tab and Shift+Tab wrap inside, Ctrl+F leaves the focus there", async () => {
    await shell({ composer: { draft: emptyDraft(A), note: null } });
    // The reader's Reply and the toolbar's New message would replace the typed message.
    for (const name of ["Reply", "New message", "More actions"]) expect(inert(screen.getByRole("button", { name, hidden: true }))).toBe(true);
    expect(inert(dialog())).toBe(false);
    const to = within(dialog()).getByRole("textbox", { name: "To" });
    expect(document.activeElement).toBe(to);
    await userEvent.tab({ shift: true });
    expect(document.activeElement).toBe(within(dialog()).getByRole("button", { name: "Send" }));
    await userEvent.tab();
    expect(document.activeElement).toBe(to);
    await userEvent.keyboard("{Control>}f{/Control}");
    expect(document.activeElement).toBe(to);
    await userEvent.click(document.body);
    await userEvent.tab();
    expect(dialog().contains(document.activeElement)).toBe(true);
  });

  const TO = ["textbox", "To"] as const;
  const SEND = ["button", "Send"] as const;
  it.each([
    ["Shift+Tab as the GTK engine reports it", { key: "Unidentified", code: "Tab", keyCode: 9, shiftKey: true }, TO, SEND],
    ["Tab known only by its key code", { key: "Unidentified", keyCode: 9 }, SEND, TO],
  ])("composer: %s wraps inside too", async (_, key, from, to) => {
    await shell({ composer: { draft: emptyDraft(A), note: null } });
    const start = within(dialog()).getByRole(from[0], { name: from[1] });
    act(() => start.focus());
    fireEvent.keyDown(start, key);
    expect(document.activeElement).toBe(within(dialog()).getByRole(to[0], { name: to[1] }));
  });

  it("mandatory account dialog: Tab never reaches the toolbar's menu", async () => {
    await shell({ accounts: [], selectedMessage: null, accountDialog: { account: null, mandatory: true, notice: null } });
    const d = dialog("Sign in to your mailbox");
    const seen = new Set<Element | null>();
    for (let i = 0; i < 30; i++) {
      await userEvent.tab();
      seen.add(document.activeElement);
    }
    expect([...seen].every((el) => el !== null && d.contains(el))).toBe(true);
    expect(seen.has(within(d).getByRole("button", { name: "Connect" }))).toBe(true);
    expect(inert(screen.getByRole("button", { name: "More actions", hidden: true }))).toBe(true);
  });

  it("a confirmation over the account dialog makes that inert too; cancelling gives it back, focus included", async () => {
    const { rt } = await shell({ accountDialog: { account: account(A), mandatory: false, notice: null } });
    const signOut = within(dialog("Account settings")).getByRole("button", { name: "Sign out" });
    await userEvent.click(signOut);
    expect(inert(screen.getByRole("dialog", { name: "Account settings", hidden: true }))).toBe(true);
    expect(inert(dialog("Sign out?"))).toBe(false);
    await userEvent.click(within(dialog("Sign out?")).getByRole("button", { name: "Cancel" }));
    expect(rt.store.get().signOutConfirmation).toBeNull();
    expect(inert(dialog("Account settings"))).toBe(false);
    expect(document.activeElement).toBe(signOut);
    expect(inert(screen.getByRole("button", { name: "Reply", hidden: true }))).toBe(true);

    act(() => rt.store.set({ accountDialog: null }));
    expect(document.querySelectorAll("[inert]")).toHaveLength(0);
  });

  it("an element that appears behind the modal is inert as well, but the announcements behind it stay heard", async () => {
    const { rt } = await shell({ composer: { draft: emptyDraft(A), note: null } });
    act(() => rt.store.set({ banner: "Couldn't sync with the server: down", toast: "Tasks connected" }));
    await act(settle);
    for (const name of ["Retry sync", "Dismiss", "Reply", "New message"]) {
      expect(inert(screen.getByRole("button", { name, hidden: true }))).toBe(true);
    }
    const heard = [...screen.getAllByRole("alert", { hidden: true }), ...screen.getAllByRole("status", { hidden: true })].filter((el) => !dialog().contains(el));
    expect(heard.map((el) => el.textContent)).toEqual(expect.arrayContaining(["Couldn't sync with the server: down", "Tasks connected"]));
    expect(heard.filter(inert)).toEqual([]);
    // Nothing but controls inside them is ever made inert, and closing takes every mark back.
    act(() => rt.store.set({ composer: null, toast: "Message sent" }));
    expect(document.querySelectorAll("[inert]")).toHaveLength(0);
    expect(inert(screen.getByText("Message sent"))).toBe(false);
  });
});

describe("the create-task dialog's backdrop", () => {
  const address = { account: A, folder: "INBOX", uid: 3 };
  it.each([
    ["closes the question to connect", false, true],
    ["leaves the form and what was typed", true, false],
  ])("%s", async (_name, connected, closes) => {
    const { rt } = await shell({
      selectedMessage: null,
      createTask: address,
      tasksSettings: { server_url: "https://t", has_token: connected, last_workspace_id: null },
    });
    if (connected) fireEvent.change(within(dialog()).getByLabelText("Subject"), { target: { value: "Typed" } });
    fireEvent.mouseDown(document.querySelector(".backdrop")!);
    expect(rt.store.get().createTask === null).toBe(closes);
    if (!closes) expect((within(dialog()).getByLabelText("Subject") as HTMLInputElement).value).toBe("Typed");
  });
});
