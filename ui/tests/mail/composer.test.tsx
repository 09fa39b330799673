/** @vitest-environment jsdom */
import { act, cleanup, fireEvent, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import { signOut } from "../../src/accounts/procedures";
import { draftRequest } from "../../src/mail/drafts";
import type { AppState } from "../../src/state/app_state";
import { emptyDraft, type Draft, type FileInfo, type MessageView } from "../../src/state/types";
import { account, deferred, message, settle } from "../support/fake_host";
import { renderShell } from "../support/render";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const A = "a@x.org";
const B = "b@x.org";
const at = { account: A, folder: "INBOX", uid: 3 };

function view(extra: Partial<MessageView> = {}): MessageView {
  return {
    uid: 3,
    subject: "Plans",
    from: "Bo <bo@x.org>",
    fromAddress: "bo@x.org",
    to: [A, "Cy <cy@x.org>"],
    cc: ["dee@x.org"],
    replyTo: [],
    date: null,
    messageId: "p1@x.org",
    references: [],
    quoteText: "line one\nline two",
    html: null,
    text: "line one\nline two",
    hasRemoteContent: false,
    attachments: [],
    ...extra,
  };
}

const file = (path: string, size = 2048): FileInfo => ({ path, name: path.split("/").pop() ?? path, size });

function open(draft: Draft = emptyDraft(A), state: Partial<AppState> = {}, answers: Record<string, unknown> = {}, note: string | null = null) {
  return renderShell({ accounts: [account(A)], current: { account: A, folder: "INBOX" }, messages: [], composer: { draft, note }, ...state }, answers);
}

const dialog = () => screen.getByRole("dialog");
const field = (name: string) => within(dialog()).getByRole("textbox", { name });
const button = (name: string) => within(dialog()).getByRole("button", { name });
const sends = (f: { calls: { cmd: string; args: Record<string, unknown> }[] }) => f.calls.filter((c) => c.cmd === "send_message");
const attached = () => within(dialog()).queryAllByRole("listitem").map((li) => li.textContent);

describe("composer fields", () => {
  it("a new message: heading, focus in To, no From with one account, Cc and Bcc behind their link", async () => {
    open();
    expect(within(dialog()).getByRole("heading").textContent).toBe("New message");
    expect(document.activeElement).toBe(field("To"));
    expect(within(dialog()).queryByRole("combobox", { name: "From" })).toBeNull();
    expect(within(dialog()).queryByRole("textbox", { name: "Cc" })).toBeNull();
    await userEvent.click(button("Cc/Bcc"));
    expect(field("Cc")).toBeTruthy();
    expect(field("Bcc")).toBeTruthy();
    expect(within(dialog()).queryByRole("button", { name: "Cc/Bcc" })).toBeNull();
    expect(within(dialog()).getByRole("button", { name: "Send", description: "Ctrl+Enter to send · drop files to attach" })).toBeTruthy();
  });

  it("with two accounts, From lists them; it is fixed for replies and Tab passes it by", async () => {
    const accounts = [account(A, { display_name: "Ann" }), account(B)];
    open(emptyDraft(B), { accounts });
    const from = within(dialog()).getByRole("combobox", { name: "From" }) as HTMLSelectElement;
    expect(Array.from(from.options).map((o) => [o.textContent, o.value])).toEqual([
      [`Ann <${A}>`, A],
      [B, B],
    ]);
    expect(from.value).toBe(B);
    expect(from.disabled).toBe(false);
    expect(from.tabIndex).toBe(-1);
    cleanup();

    open(draftRequest(view(), at, "reply").draft, { accounts });
    expect((within(dialog()).getByRole("combobox", { name: "From" }) as HTMLSelectElement).disabled).toBe(true);
    await userEvent.tab({ shift: true });
    expect(document.activeElement).toBe(field("Subject"));
  });

  it("follows the From the user picked when an account signs out", async () => {
    const { rt } = open(emptyDraft(A), { accounts: [account(A), account(B)] }, {
      list_accounts: [account(A), account(B)],
      list_folders: [],
      list_cached: [],
      sync_folder: [],
      get_watched_folders: {},
    });
    await userEvent.type(field("To"), "x@y.org");
    fireEvent.change(within(dialog()).getByRole("combobox", { name: "From" }), { target: { value: B } });
    await act(() => signOut(rt, A));
    expect((field("To") as HTMLInputElement).value).toBe("x@y.org");
    await act(() => signOut(rt, B));
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("a reply all shows its Cc row at once and focuses the body with the caret before the quote", () => {
    const { draft } = draftRequest(view(), at, "replyAll");
    open(draft);
    expect(within(dialog()).getByRole("heading").textContent).toBe("Reply");
    expect((field("Cc") as HTMLInputElement).value).toBe("Cy <cy@x.org>, dee@x.org");
    const body = field("Message") as HTMLTextAreaElement;
    expect(document.activeElement).toBe(body);
    expect([body.selectionStart, body.selectionEnd, body.scrollTop]).toEqual([0, 0, 0]);
    expect(body.value).toBe(draft.body);
    // Only the first focus moves the caret; later ones keep where the user left it.
    act(() => field("To").focus());
    body.setSelectionRange(5, 5);
    act(() => body.focus());
    expect(body.selectionStart).toBe(5);
  });

  it("a forward names itself, focuses To and shows the note about the original's attachments", () => {
    const attachments = [{ name: "a.pdf", mime: "application/pdf", size: 10 }];
    const { draft, note } = draftRequest(view({ attachments }), at, "forward");
    open(draft, {}, {}, note);
    expect(within(dialog()).getByRole("heading").textContent).toBe("Forward");
    expect(document.activeElement).toBe(field("To"));
    expect(within(dialog()).getByText("📎 1 attachment from the original will be included.")).toBeTruthy();
  });

  it("neither Escape nor a press on the backdrop closes it; Discard does at once", async () => {
    const { rt } = open();
    await userEvent.type(field("To"), "x@y.org");
    await userEvent.keyboard("{Escape}");
    const backdrop = dialog().parentElement as HTMLElement;
    fireEvent.mouseDown(backdrop);
    await userEvent.click(backdrop);
    expect(rt.store.get().composer).not.toBeNull();
    expect((field("To") as HTMLInputElement).value).toBe("x@y.org");
    await userEvent.click(button("Discard"));
    expect(rt.store.get().composer).toBeNull();
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});

describe("sending", () => {
  it("Enter in Subject sends the whole draft with the attachment paths; success closes with a toast", async () => {
    const { draft } = draftRequest(view({ references: ["p0@x.org"] }), at, "reply");
    const { rt, fake } = open(draft, {}, { describe_files: (a: { paths: string[] }) => a.paths.map((p) => file(p)) });
    await act(async () => {
      fake.drag({ type: "drop", paths: ["/tmp/one.txt", "/tmp/two.txt"] });
      await settle();
    });
    await userEvent.clear(field("Subject"));
    await userEvent.type(field("Subject"), "New plans{Enter}");
    await settle();
    expect(sends(fake).map((c) => c.args)).toEqual([
      {
        draft: {
          account: A,
          to: "Bo <bo@x.org>",
          cc: "",
          bcc: "",
          subject: "New plans",
          body: draft.body,
          inReplyTo: "p1@x.org",
          references: ["p0@x.org", "p1@x.org"],
          replyToUid: 3,
          forwardUid: null,
          sourceFolder: "INBOX",
          attachments: ["/tmp/one.txt", "/tmp/two.txt"],
        },
      },
    ]);
    expect(rt.store.get().composer).toBeNull();
    expect(screen.getByRole("status").textContent).toBe("Message sent");
  });

  it("runs one send at a time: a second Ctrl+Enter does nothing, the buttons wait", async () => {
    const answer = deferred<null>();
    const { rt, fake } = open(emptyDraft(A), {}, { send_message: () => answer.promise });
    await userEvent.type(field("To"), "x@y.org");
    await userEvent.keyboard("{Control>}{Enter}{/Control}");
    await userEvent.click(field("Message"));
    await userEvent.keyboard("{Control>}{Enter}{/Control}");
    await userEvent.keyboard("{Meta>}{Enter}{/Meta}");
    expect(sends(fake)).toHaveLength(1);
    expect((field("Message") as HTMLTextAreaElement).value).toBe("");
    for (const name of ["Sending…", "📎 Attach files", "Discard"]) expect((button(name) as HTMLButtonElement).disabled).toBe(true);
    await act(async () => {
      answer.resolve(null);
      await settle();
    });
    expect(rt.store.get().composer).toBeNull();
  });

  it("a refusal shows the core's text, keeps what was typed and allows another try", async () => {
    let fail = true;
    const { rt, fake } = open(emptyDraft(A), {}, {
      send_message: () => {
        if (fail) throw { kind: "other", message: "Invalid address: nobody" };
        return null;
      },
    });
    await userEvent.type(field("To"), "nobody");
    await userEvent.type(field("Message"), "Hello");
    await userEvent.click(button("Send"));
    await settle();
    expect(within(dialog()).getByRole("alert").textContent).toBe("Invalid address: nobody");
    expect((field("To") as HTMLInputElement).value).toBe("nobody");
    expect((field("Message") as HTMLTextAreaElement).value).toBe("Hello");
    fail = false;
    await userEvent.click(button("Send"));
    await settle();
    expect(sends(fake)).toHaveLength(2);
    expect(rt.store.get().composer).toBeNull();
  });
});

describe("attachments", () => {
  it("a dropped file is listed once; removed and dropped again, it is back", async () => {
    const { fake } = open(emptyDraft(A), {}, { describe_files: (a: { paths: string[] }) => a.paths.map((p) => file(p)) });
    const drop = async (paths: string[]) => {
      await act(async () => {
        fake.drag({ type: "drop", paths });
        await settle();
      });
    };
    await drop(["/d/a.txt"]);
    await drop(["/d/a.txt", "/d/b.bin", "/d/a.txt"]);
    expect(attached()).toEqual(["📎 a.txt 2 KB✕", "📎 b.bin 2 KB✕"]);
    expect(within(dialog()).getAllByRole("listitem")[0].title).toBe("/d/a.txt");
    await userEvent.click(button("Remove a.txt"));
    expect(attached()).toEqual(["📎 b.bin 2 KB✕"]);
    await drop(["/d/a.txt"]);
    expect(attached()).toEqual(["📎 b.bin 2 KB✕", "📎 a.txt 2 KB✕"]);
  });

  it("dragging frames the composer until leave or drop; closed, it stops listening", async () => {
    const { fake } = open();
    act(() => void fake.drag({ type: "enter", paths: [] }));
    expect(dialog().classList.contains("dragging")).toBe(true);
    expect(within(dialog()).getByText("Drop files to attach")).toBeTruthy();
    act(() => void fake.drag({ type: "leave", paths: [] }));
    expect(within(dialog()).queryByText("Drop files to attach")).toBeNull();
    act(() => void fake.drag({ type: "over", paths: [] }));
    await act(async () => {
      fake.drag({ type: "drop", paths: ["/d/x"] });
      await settle();
    });
    expect(dialog().classList.contains("dragging")).toBe(false);
    await userEvent.click(button("Discard"));
    expect(fake.drag({ type: "drop", paths: ["/d/y"] })).toBe(0);
  });

  it("Attach files adds the picked files; a cancel adds nothing; a failure shows its text", async () => {
    const picks: unknown[] = [[file("/p/1.png", 1536), file("/p/2.png", 1572864)], [], { kind: "other", message: "dialog failed" }];
    const { fake } = open(emptyDraft(A), {}, {
      pick_files: () => {
        const next = picks.shift();
        if (!Array.isArray(next)) throw next;
        return next;
      },
    });
    await userEvent.click(button("📎 Attach files"));
    await settle();
    expect(attached()).toEqual(["📎 1.png 2 KB✕", "📎 2.png 1.5 MB✕"]);
    await userEvent.click(button("📎 Attach files"));
    await settle();
    expect(attached()).toHaveLength(2);
    await userEvent.click(button("📎 Attach files"));
    await settle();
    expect(within(dialog()).getByRole("alert").textContent).toBe("dialog failed");
    expect(fake.names().filter((n) => n === "pick_files")).toHaveLength(3);
  });
});

describe("opening from the message menu", () => {
  const unread = { ...message(A, "INBOX", 3, true), messageId: "p1@x.org" };

  it("Reply all opens the message, shows it read, reloads the folders, then opens the draft", async () => {
    const { rt, fake } = open(emptyDraft(A), { messages: [unread], composer: null }, {
      open_message: view(),
      list_folders: [],
      get_watched_folders: {},
    });
    fireEvent.contextMenu(screen.getByRole("button", { name: /Sender 3/ }), { clientX: 5, clientY: 5 });
    await userEvent.click(screen.getByRole("menuitem", { name: "Reply all" }));
    await settle();
    expect(fake.calls.find((c) => c.cmd === "open_message")?.args).toEqual({ account: A, folder: "INBOX", uid: 3 });
    expect(fake.names()).toContain("list_folders");
    expect(rt.store.get().messages?.[0].unread).toBe(false);
    expect((field("To") as HTMLInputElement).value).toBe("Bo <bo@x.org>");
    expect((field("Cc") as HTMLInputElement).value).toBe("Cy <cy@x.org>, dee@x.org");
  });

  it("a failed open says so in the banner and opens nothing", async () => {
    const { rt } = open(emptyDraft(A), { messages: [unread], composer: null }, {
      open_message: () => {
        throw { kind: "network", message: "offline" };
      },
    });
    fireEvent.contextMenu(screen.getByRole("button", { name: /Sender 3/ }), { clientX: 5, clientY: 5 });
    await userEvent.click(screen.getByRole("menuitem", { name: "Forward" }));
    await settle();
    expect(rt.store.get().banner).toBe("Couldn't open the message: offline");
    expect(rt.store.get().composer).toBeNull();
    expect(rt.store.get().messages?.[0].unread).toBe(true);
  });
});
