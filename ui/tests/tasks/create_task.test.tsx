/** @vitest-environment jsdom */
import { act, cleanup, fireEvent, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { MessageView } from "../../src/state/types";
import { missingText } from "../../src/shell/required";
import { isoDate, taskBody, uploadList } from "../../src/tasks/CreateTaskDialog";
import { deferred, settle } from "../support/fake_host";
import { renderShell } from "../support/render";

vi.setConfig({ testTimeout: 30_000 });
afterEach(cleanup);

const VIEW = {
  uid: 7,
  subject: "Invoice 42",
  from: "Ann <ann@x.org>",
  fromAddress: "ann@x.org",
  to: [],
  cc: [],
  replyTo: [],
  date: 1714552200,
  messageId: "<m1@x.org>",
  references: [],
  quoteText: "quoted",
  html: null,
  text: "  Please pay.  ",
  hasRemoteContent: false,
  attachments: [
    { name: "a.pdf", mime: "application/pdf", size: 1536 },
    { name: "b.png", mime: "image/png", size: 10 },
    { name: "c.txt", mime: "text/plain", size: 20 },
  ],
} satisfies MessageView;

describe("the task body", () => {
  it.each([
    ["body only when non-blank", { description: "  " }, { subject: "S", status_id: "st" }],
    ["status only when chosen", { status: "" }, { subject: "S", body: "d" }],
  ])("%s", (_, change, expected) => {
    const args = { subject: "  S ", description: "d", status: "st", ...change };
    expect(taskBody({ ...VIEW, messageId: null }, args.subject, args.description, args.status)).toEqual(expected);
  });

  it("links the e-mail with a millisecond UTC date, or null", () => {
    expect(taskBody(VIEW, "S", "", "").source).toEqual({
      message_id: "<m1@x.org>",
      from: "Ann <ann@x.org>",
      subject: "Invoice 42",
      date: "2024-05-01T08:30:00.000Z",
    });
    expect(isoDate(null)).toBeNull();
    expect(taskBody({ ...VIEW, from: null, subject: null, date: null }, "S", "", "").source).toMatchObject({ from: "", subject: "", date: null });
  });

  it.each([
    [true, [2, 0, 2, 9], 3, [0, 2]],
    [false, [0, 1], 3, []],
    [true, [-1, 1.5, 1], 3, [1]],
  ])("copy %s, picked %j of %i → %j", (copy, picked, count, out) => expect(uploadList(copy, picked, count)).toEqual(out));
});

const ME = { user: {}, workspaces: [{ id: "w1", name: "One", key: "ONE", plan: "free" }] };
const STATUSES = { statuses: [{ id: "s2", name: "Later", position: 2 }, { id: "s1", name: "Open", position: 1 }] };

function open(
  post: (body: unknown) => unknown,
  upload: (args: Record<string, unknown>) => unknown = () => ({ status: 201, body: {} }),
  answers: Record<string, unknown> = {},
) {
  return renderShell(
    { tasksSettings: { server_url: "https://t", has_token: true, last_workspace_id: "gone" }, createTask: { account: "a@x.org", folder: "INBOX", uid: 7 } },
    {
      list_cached: [],
      sync_folder: [],
      list_folders: [],
      get_watched_folders: {},
      peek_message: VIEW,
      tasks_api: (args: Record<string, unknown>) => {
        if (args.path === "/api/v1/me") return { status: 200, body: ME };
        if (String(args.path).endsWith("/statuses")) return { status: 200, body: STATUSES };
        if (args.method === "POST") return post(args.body);
        return { status: 200, body: null };
      },
      tasks_upload_attachment: upload,
      ...answers,
    },
  );
}

const dialog = () => within(screen.getByRole("dialog"));
const copyBox = () => dialog().getByLabelText("Copy email content") as HTMLInputElement;
const description = () => dialog().getByLabelText(/Description/) as HTMLTextAreaElement;

describe("the create-task dialog", () => {
  it("loads the subject, first workspace and first status; the copy toggle fills and empties the description", async () => {
    open(() => null);
    await act(settle);
    expect((dialog().getByLabelText("Subject") as HTMLInputElement).value).toBe("Invoice 42");
    expect((dialog().getByLabelText("Status") as HTMLSelectElement).value).toBe("s1");
    fireEvent.click(copyBox());
    expect(description().value).toBe("Please pay.");
    fireEvent.click(copyBox());
    expect(description().value).toBe("");
    fireEvent.click(copyBox());
    fireEvent.change(description(), { target: { value: "Please pay. Soon." } });
    fireEvent.click(copyBox());
    expect(description().value).toBe("Please pay. Soon.");
  });

  it.each([
    ["network", "imap.x.org: connection refused"],
    ["keyring", "The keyring is locked"],
    ["needs_setup", "No such account"],
  ])("a %s failure reading the email keeps the mail error's own text", async (kind, message) => {
    open(() => null, undefined, {
      peek_message: () => {
        throw { kind, message };
      },
    });
    await act(settle);
    expect(dialog().getByRole("alert").textContent?.trim()).toBe(`Couldn't read the email: ${message}`);
    expect((dialog().getByRole("button", { name: "Create task" }) as HTMLButtonElement).disabled).toBe(true);
  });

  it.each([
    ["Enter", { key: "Enter", ctrlKey: false }],
    ["Ctrl+Enter", { key: "Enter", ctrlKey: true }],
  ])("%s on a subject of only blanks creates nothing and points at the subject as if empty", async (_, key) => {
    const posts: unknown[] = [];
    open((body) => posts.push(body));
    await act(settle);
    const field = dialog().getByLabelText("Subject") as HTMLInputElement;
    fireEvent.change(field, { target: { value: "   " } });
    // Away from the subject: the check must bring the focus back.
    act(() => description().focus());
    fireEvent.keyDown(key.ctrlKey ? description() : field, key);
    await act(settle);
    expect(posts).toEqual([]);
    expect(document.activeElement).toBe(field);
    expect(field.validationMessage).toBe(missingText());
    fireEvent.change(field, { target: { value: " Pay " } });
    expect(field.validity.valid).toBe(true);
  });

  it("a 402 creates nothing and shows the plan-limit text", async () => {
    const { fake } = open(() => ({ status: 402, body: { error: { limit: "open_tasks", max: 50 } } }));
    await act(settle);
    await act(async () => fireEvent.click(dialog().getByRole("button", { name: "Create task" })));
    await act(settle);
    expect(dialog().getByRole("alert").textContent).toContain("This workspace has reached the Free limit of 50 open tasks.");
    expect(fake.names()).not.toContain("set_tasks_workspace");
    expect((dialog().getByRole("button", { name: "Create task" }) as HTMLButtonElement).disabled).toBe(false);
  });

  it("double Ctrl+Enter makes one POST; a 413 upload marks its row and the warning counts a file", async () => {
    const held = deferred();
    const posts: unknown[] = [];
    let n = 0;
    const { fake, rt } = open(
      (body) => {
        posts.push(body);
        return held.promise;
      },
      () => (n++ === 0 ? { status: 413, body: { error: { message: "max 1 KB" } } } : { status: 201, body: {} }),
    );
    await act(settle);
    fireEvent.click(copyBox());
    for (const name of [/c\.txt/, /a\.pdf/]) fireEvent.click(dialog().getByLabelText(name));
    const subject = dialog().getByLabelText("Subject");
    fireEvent.keyDown(subject, { key: "Enter", ctrlKey: true });
    fireEvent.keyDown(subject, { key: "Enter", ctrlKey: true });
    await act(settle);
    expect(posts).toHaveLength(1);
    await act(async () => held.resolve({ status: 201, body: { id: "t9", key: "ONE-9", subject: "Invoice 42", workspace_id: "w1" } }));
    await act(settle);
    const uploads = fake.calls.filter((c) => c.cmd === "tasks_upload_attachment").map((c) => (c.args.source as { index: number }).index);
    expect(uploads).toEqual([0, 2]);
    expect(dialog().getByRole("heading").textContent).toBe("Created ONE-9");
    expect(dialog().getByText("This file is too large for the workspace's plan. (max 1 KB)")).toBeTruthy();
    expect(dialog().getByText("✓ attached")).toBeTruthy();
    expect(
      dialog().getByText("The task was created, but a file couldn't be attached. You can add them in the Tasks view."),
    ).toBeTruthy();
    expect(rt.store.get().tasksSettings?.last_workspace_id).toBe("w1");
    fireEvent.click(dialog().getByRole("button", { name: "Open in Tasks" }));
    expect(rt.store.get()).toMatchObject({ createTask: null, view: "tasks", selectedTask: "t9" });
  });
});
