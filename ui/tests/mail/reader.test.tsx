/** @vitest-environment jsdom */
import { act, cleanup, fireEvent, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { resetForTests, type QuillmereBridge } from "../../src/host";
import type { MessageView } from "../../src/state/types";
import { account, deferred, message, row, settle, type Deferred } from "../support/fake_host";
import { renderShell } from "../support/render";

// Whole shells under jsdom; a loaded machine makes the first render slow.
vi.setConfig({ testTimeout: 20_000 });

afterEach(() => {
  cleanup();
  delete globalThis.__QUILLMERE__;
  resetForTests();
  vi.useRealTimers();
});

const A = "me@corp.example";
const inbox = { account: A, folder: "INBOX" };
const at = (uid: number) => ({ ...inbox, uid });

function view(extra: Partial<MessageView> = {}): MessageView {
  return {
    uid: 1,
    subject: "Quarterly",
    from: "Ada <ada@corp.example>",
    fromAddress: "ada@corp.example",
    to: ["me@corp.example", "Bo <bo@corp.example>"],
    cc: [],
    replyTo: [],
    date: 1700000000,
    messageId: "q1@corp.example",
    references: [],
    quoteText: "",
    html: '<p>Hi <img src="https://t.example/p.gif"></p>',
    text: null,
    hasRemoteContent: true,
    attachments: [],
    ...extra,
  };
}

function shell(answers: Record<string, unknown>, state: Record<string, unknown> = {}) {
  return renderShell(
    {
      accounts: [account(A)],
      current: inbox,
      folderRows: [row(A, "INBOX", { unread: 1 })],
      messages: [message(A, "INBOX", 1, true), message(A, "INBOX", 2, true)],
      selectedMessage: at(1),
      ...state,
    },
    { list_folders: [row(A, "INBOX")], ...answers },
  );
}

const frame = () => screen.getByTitle("Message content") as HTMLIFrameElement;
const policy = () => /content="([^"]*)"/.exec(frame().srcdoc)?.[1] ?? "";

describe("loading", () => {
  it("drops the answer of an earlier selection and of an earlier try", async () => {
    const answers = new Map<number, Deferred<MessageView>[]>();
    const open = (args: Record<string, unknown>) => {
      const d = deferred<MessageView>();
      const uid = args.uid as number;
      answers.set(uid, [...(answers.get(uid) ?? []), d]);
      return d.promise;
    };
    const { rt } = shell({ open_message: open });
    expect(screen.getByText("Loading…")).toBeTruthy();
    act(() => rt.store.set({ selectedMessage: at(2) }));
    await act(async () => {
      answers.get(2)![0].resolve(view({ uid: 2, subject: "Second" }));
      answers.get(1)![0].resolve(view({ subject: "First" }));
      await settle();
    });
    expect(screen.getByRole("heading", { name: "Second" })).toBeTruthy();

    // A failure offers Retry; the failed try's late answer cannot replace the retry's.
    act(() => rt.store.set({ selectedMessage: at(1) }));
    await act(async () => {
      answers.get(1)![1].reject({ kind: "network", message: "gone" });
      await settle();
    });
    expect(screen.getByRole("alert").textContent).toContain("Couldn't open this message: gone");
    fireEvent.click(screen.getByRole("button", { name: "Retry" }));
    expect(screen.getByText("Loading…")).toBeTruthy();
    await act(async () => {
      answers.get(1)![2].resolve(view({ subject: "Retried" }));
      await settle();
    });
    expect(screen.getByRole("heading", { name: "Retried" })).toBeTruthy();
  });

  it("reports the open: the row turns read and the counts are reloaded; reselecting the same message loads nothing", async () => {
    const { rt, fake } = shell({ open_message: view(), list_folders: [row(A, "INBOX", { unread: 0 })] });
    await act(settle);
    expect(fake.names().filter((n) => n === "open_message")).toHaveLength(1);
    expect(rt.store.get().messages?.map((m) => m.unread)).toEqual([false, true]);
    expect(fake.names()).toContain("list_folders");
    act(() => rt.store.set({ selectedMessage: at(1) }));
    act(() => fake.emit("mail-changed", null));
    await act(settle);
    expect(fake.names().filter((n) => n === "open_message")).toHaveLength(1);
  });
});

describe("message layout", () => {
  it("shows header, recipients and no date or sender placeholders when absent", async () => {
    shell({ open_message: view({ subject: "", from: null, date: null, cc: ["Cy <cy@x>"], html: null, text: "line 1\nline 2" }) });
    await act(settle);
    expect(screen.getByRole("heading", { name: "(no subject)" })).toBeTruthy();
    expect(screen.getByText("(unknown sender)").parentElement?.textContent).toBe("(unknown sender)");
    expect(screen.getByText("To: me@corp.example, Bo <bo@corp.example>")).toBeTruthy();
    expect(screen.getByText("Cc: Cy <cy@x>")).toBeTruthy();
    expect(document.querySelector("pre")?.textContent).toBe("line 1\nline 2");
    expect(screen.queryByTitle("Message content")).toBeNull();
  });

  it.each([
    ["HTML with an empty text part shows the frame", { html: "<p>x</p>", text: "" }, true, null],
    ["neither shows an empty block", { html: null, text: null }, false, ""],
  ])("%s", async (_, body, framed, pre) => {
    shell({ open_message: view({ ...body, hasRemoteContent: false }) });
    await act(settle);
    expect(screen.queryByTitle("Message content") !== null).toBe(framed);
    expect(document.querySelector("pre")?.textContent ?? null).toBe(pre);
  });

  it("frames the HTML with scripts only and never the page's origin", async () => {
    shell({ open_message: view() });
    await act(settle);
    expect(frame().getAttribute("sandbox")).toBe("allow-scripts");
    expect(frame().hasAttribute("src")).toBe(false);
    expect(frame().srcdoc).toContain('<body><p>Hi <img src="https://t.example/p.gif"></p></body>');
  });

  it("Reply, Reply all and Forward open the composer on the view; Create task asks for its dialog", async () => {
    const v = view();
    const { rt } = shell({ open_message: v });
    await act(settle);
    for (const [name, subject] of [["Reply", "Re: Quarterly"], ["Reply all", "Re: Quarterly"], ["Forward", "Fwd: Quarterly"]] as const) {
      fireEvent.click(screen.getByRole("button", { name }));
      expect(rt.store.get().composer?.draft.subject).toBe(subject);
      act(() => rt.store.set({ composer: null }));
    }
    fireEvent.click(screen.getByRole("button", { name: "☑ Create task" }));
    expect(rt.store.get().createTask).toEqual(at(1));
  });
});

describe("remote images", () => {
  it("Load once rebuilds the frame as a new element with a new nonce, and lasts only while selected", async () => {
    const { rt } = shell({ open_message: (args: Record<string, unknown>) => view({ uid: args.uid as number }) });
    await act(settle);
    expect(policy()).toContain("img-src data:; font-src data:");
    const before = frame();
    const nonce = /nonce-([0-9a-f]+)/.exec(before.srcdoc)?.[1];
    fireEvent.click(screen.getByRole("button", { name: "Load once" }));
    expect(policy()).toContain("img-src data: quillmere-remote: https: http:; font-src data: quillmere-remote: https: http:");
    expect(frame()).not.toBe(before);
    expect(frame().srcdoc).not.toContain(nonce);
    expect(screen.queryByText("Remote images are blocked to protect your privacy.")).toBeNull();

    act(() => rt.store.set({ selectedMessage: at(2) }));
    await act(settle);
    act(() => rt.store.set({ selectedMessage: at(1) }));
    await act(settle);
    expect(policy()).toContain("img-src data:; font-src data:");
    expect(screen.getByText("Remote images are blocked to protect your privacy.")).toBeTruthy();
  });

  it("Always for the domain stores it, the answer allows the open message, and Stop sends false", async () => {
    const trusted = { senders: [], domains: ["corp.example"] };
    const { fake } = shell({
      open_message: view(),
      set_image_trust: (args: Record<string, unknown>) => (args.trusted ? trusted : { senders: [], domains: [] }),
    });
    await act(settle);
    fireEvent.click(screen.getByRole("button", { name: "Always for @corp.example" }));
    await act(settle);
    expect(fake.calls.find((c) => c.cmd === "set_image_trust")?.args).toEqual({ kind: "domain", value: "corp.example", trusted: true });
    expect(screen.getByText("Images load automatically for @corp.example.")).toBeTruthy();
    expect(policy()).toContain("img-src data: quillmere-remote: https: http:");
    fireEvent.click(screen.getByRole("button", { name: "Stop" }));
    await act(settle);
    expect(fake.calls.filter((c) => c.cmd === "set_image_trust").at(-1)?.args).toEqual({ kind: "domain", value: "corp.example", trusted: false });
    expect(screen.getByRole("button", { name: "Always for ada@corp.example" })).toBeTruthy();
    expect(policy()).toContain("img-src data:;");
  });

  it("a failed trust change shows the banner and changes nothing", async () => {
    const { rt } = shell({
      open_message: view(),
      set_image_trust: () => Promise.reject({ kind: "other", message: "disk full" }),
    });
    await act(settle);
    fireEvent.click(screen.getByRole("button", { name: "Always for ada@corp.example" }));
    await act(settle);
    expect(rt.store.get().banner).toBe("Couldn't save image setting: disk full");
    expect(screen.getByRole("button", { name: "Load once" })).toBeTruthy();
  });
});

describe("attachments", () => {
  const files = [
    { name: "report.pdf", mime: "application/pdf", size: 1536 },
    { name: "run.sh", mime: "text/x-sh", size: 10 },
  ];

  it("opens and saves by index; a saved path is a toast, a cancel is silent, a failure a callout", async () => {
    const save = vi.fn((args: Record<string, unknown>) => (args.index === 0 ? "/home/me/Downloads/report.pdf" : null));
    const open = vi.fn((args: Record<string, unknown>) =>
      args.index === 1 ? Promise.reject({ kind: "other", message: '"run.sh" could run code' }) : null,
    );
    const { rt } = shell({ open_message: view({ attachments: files, hasRemoteContent: false }), save_attachment: save, open_attachment: open });
    await act(settle);
    const list = within(screen.getByRole("list", { name: "Attachments" }));
    expect(list.getAllByRole("listitem").map((li) => li.title)).toEqual(["application/pdf", "text/x-sh"]);
    const openReport = list.getByRole("button", { name: "📎 report.pdf 2 KB" });

    fireEvent.click(list.getByRole("button", { name: "📎 run.sh 10 B" }));
    await act(settle);
    expect(open).toHaveBeenLastCalledWith({ ...at(1), index: 1 });
    expect(screen.getByRole("alert").textContent).toBe('"run.sh" could run code');

    fireEvent.click(openReport);
    await act(settle);
    expect(screen.queryByRole("alert")).toBeNull();

    fireEvent.click(list.getByRole("button", { name: "Save run.sh…" }));
    await act(settle);
    expect(save).toHaveBeenLastCalledWith({ ...at(1), index: 1 });
    expect(rt.store.get().toast).toBeNull();
    expect(screen.queryByRole("alert")).toBeNull();

    fireEvent.click(list.getByRole("button", { name: "Save report.pdf…" }));
    await act(settle);
    expect(rt.store.get().toast).toBe("Saved to /home/me/Downloads/report.pdf");
  });
});

describe("links from the frame", () => {
  function bridge() {
    const urls: unknown[] = [];
    const b: QuillmereBridge = {
      invoke: async () => '{"ok":null}',
      plugin: async (_cmd, args) => {
        urls.push((args as { url: string }).url);
        return '{"ok":null}';
      },
      listen: () => 1,
      unlisten: () => undefined,
    };
    globalThis.__QUILLMERE__ = b;
    return urls;
  }

  it("opens http, https and mailto in any case from this frame only", async () => {
    const urls = bridge();
    shell({ open_message: view() });
    await act(settle);
    const hrefs = ["HTTPS://x.example/a", "mailto:ada@corp.example", "relative/page", "#x", "javascript:alert(1)", "data:text/html,x", "cid:a", "tel:123", "ftp://x"];
    for (const href of hrefs) {
      fireEvent(window, new MessageEvent("message", { data: { type: "quillmere-open-link", href }, source: frame().contentWindow }));
    }
    // The page's own window and a wrong shape are ignored.
    fireEvent(window, new MessageEvent("message", { data: { type: "quillmere-open-link", href: "https://forged" }, source: window }));
    fireEvent(window, new MessageEvent("message", { data: { type: "quillmere-open-link", href: ["https://x"] }, source: frame().contentWindow }));
    await act(settle);
    expect(urls).toEqual(["HTTPS://x.example/a", "mailto:ada@corp.example"]);
  });
});

describe("task chips", () => {
  it("shows the cached references of the message; a click opens the task", async () => {
    const refs = {
      "q1@corp.example": [
        { id: "t1", key: "OPS-1", subject: "Call back", status: { name: "Done", color: "#0a0", category: "done" } },
        { id: "t2", key: "OPS-2", subject: "Invoice", status: { name: "Closed", color: "url(https://tracker.example/p.png)", category: "done" } },
      ],
    };
    const { rt } = shell(
      { open_message: view({ hasRemoteContent: false }), tasks_api: { status: 200, body: refs } },
      { tasksSettings: { server_url: "https://t", has_token: true, last_workspace_id: null } },
    );
    await act(settle);
    const { taskRefsOf } = await import("../../src/mail/taskRefs");
    await act(() => taskRefsOf(rt).request(["q1@corp.example"]));
    const chip = screen.getByRole("button", { name: "OPS-1" });
    expect(chip.title).toBe("OPS-1 · Call back (Done)");
    expect(chip.className).toContain("done");
    // A colour from the server is only ever a colour, never an address the page would load.
    const dot = (name: string) => screen.getByRole("button", { name }).querySelector<HTMLElement>(".status-dot")!;
    expect(dot("OPS-1").style.backgroundColor).not.toBe("");
    expect(dot("OPS-2").getAttribute("style") ?? "").not.toContain("url");
    fireEvent.click(chip);
    expect(rt.store.get()).toMatchObject({ view: "tasks", selectedTask: "t1" });
  });

  it.each([
    ["deleted on the server", 404, "This task isn't available. It may have been deleted, or you're no longer a member.", "Back to the list"],
    ["that the server fails to give", 502, "The Tasks server had a problem (HTTP 502). Try again later.", "Retry"],
  ])("a chip of a task %s opens a pane that says so, never one left loading", async (_, status, text, way) => {
    const ref = { id: "t9", key: "OPS-9", subject: "Gone", status: { name: "Open", color: "#00f", category: "open" } };
    const statuses = [{ id: "open", name: "Open", color: "#00f", position: 1, category: "open" }];
    const task = { id: "t9", key: "OPS-9", subject: "Back again", status: statuses[0], updated_at: "2024-01-01T00:00:00.000Z", workspace_id: "w1" };
    let taskStatus = status;
    const tasks_api = ({ path }: { path: string }) => {
      if (path === "/api/v1/tasks/lookup-by-message-ids") return { status: 200, body: { "q1@corp.example": [ref] } };
      if (path === "/api/v1/me") return { status: 200, body: { user: {}, workspaces: [{ id: "w1", name: "One", key: "OPS", plan: "free" }] } };
      if (path.endsWith("/statuses")) return { status: 200, body: { statuses } };
      if (path.endsWith("/tasks")) return { status: 200, body: { tasks: [], next_cursor: null } };
      if (path === "/api/v1/tasks/t9") return { status: taskStatus, body: taskStatus === 200 ? task : null };
      return { status: 200, body: {} };
    };
    const { rt } = shell(
      { open_message: view({ hasRemoteContent: false }), tasks_api },
      { tasksSettings: { server_url: "https://t", has_token: true, last_workspace_id: "w1" } },
    );
    await act(settle);
    const { taskRefsOf } = await import("../../src/mail/taskRefs");
    await act(() => taskRefsOf(rt).request(["q1@corp.example"]));
    fireEvent.click(screen.getByRole("button", { name: "OPS-9" }));
    await act(settle);
    await act(settle);
    const pane = within(screen.getByRole("region", { name: "Task" }));
    const alert = pane.getByRole("alert");
    expect(alert.firstChild?.textContent).toBe(text);
    expect(pane.queryByText("Loading…")).toBeNull();
    expect(within(screen.getByRole("region", { name: "Tasks" })).queryByRole("alert")).toBeNull();
    taskStatus = 200;
    fireEvent.click(within(alert).getByRole("button", { name: way }));
    await act(settle);
    if (status === 404) {
      expect(rt.store.get()).toMatchObject({ view: "tasks", selectedTask: null });
      expect(pane.getByText("Select a task to see it.")).toBeTruthy();
    } else {
      expect((pane.getByLabelText("Subject") as HTMLInputElement).value).toBe("Back again");
    }
  });
});
