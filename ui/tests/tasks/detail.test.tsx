/** @vitest-environment jsdom */
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { initialState } from "../../src/state/app_state";
import { createRuntime } from "../../src/state/runtime";
import { PageContext } from "../../src/shell/context";
import { missingText } from "../../src/shell/required";
import { NewTaskForm, TaskDetail } from "../../src/tasks/TaskDetail";
import type { Status, Task } from "../../src/tasks/view";
import { deferred, fakeHost, settle, type Deferred } from "../support/fake_host";

vi.setConfig({ testTimeout: 30_000 });
afterEach(cleanup);

const STATUSES: Status[] = [
  { id: "done", name: "Done", color: "#0f0", position: 2, category: "done" },
  { id: "open", name: "Open", color: "#00f", position: 1, category: "open" },
];

const TASK: Task = {
  id: "t1",
  key: "WS-1",
  subject: "Pay invoice",
  body: "",
  version: 1,
  status: STATUSES[1],
  updated_at: "2024-01-01T00:00:00.000Z",
  created_at: "2024-01-01T00:00:00.000Z",
  created_by: { display_name: "Jo" },
  workspace_id: "w1",
  attachments: [],
};

type Api = { method: string; path: string; body: Record<string, unknown> | null };

/** Renders the detail; PATCH answers are held for the test, other requests answer from `answer`. */
function show(answer: (r: Api) => unknown = () => ({ status: 200, body: TASK }), answers: Record<string, unknown> = {}) {
  const requests: Api[] = [];
  const held: Deferred<unknown>[] = [];
  const fake = fakeHost({
    tasks_api: (args: Record<string, unknown>) => {
      const r = args as unknown as Api;
      requests.push(r);
      if (r.method === "PATCH") {
        const d = deferred();
        held.push(d);
        return d.promise;
      }
      return answer(r);
    },
    ...answers,
  });
  const rt = createRuntime(fake.host, initialState());
  const changed: Task[] = [];
  let current = TASK;
  const view = (task: Task) => (
    <PageContext value={{ rt, history: { back: () => undefined } }}>
      <TaskDetail
        task={task}
        plan="free"
        statuses={STATUSES}
        acceptDrops
        onChanged={(t) => {
          changed.push(t);
          current = t;
          r.rerender(view(current));
        }}
        onDeleted={() => undefined}
      />
    </PageContext>
  );
  const r = render(view(current));
  return { requests, held, changed, fake, rt, patches: () => requests.filter((q) => q.method === "PATCH").map((q) => q.body) };
}

const subject = () => screen.getByLabelText("Subject") as HTMLInputElement;
const ok = (t: Partial<Task>) => ({ status: 200, body: { ...TASK, ...t } });

describe("the task detail", () => {
  it.each([
    ["cleared", "", undefined],
    ["blanks", "   ", undefined],
    ["unchanged after trimming", "  Pay invoice ", undefined],
    ["changed", "  Pay the invoice ", "Pay the invoice"],
  ])("a subject %s (%j) sends %j on leaving", async (_, typed, sent) => {
    const s = show();
    fireEvent.change(subject(), { target: { value: typed } });
    fireEvent.blur(subject());
    await act(settle);
    expect(s.patches()).toEqual(sent === undefined ? [] : [{ subject: sent, version: 1 }]);
    if (sent === undefined && typed.trim() === "") expect(subject().value).toBe("Pay invoice");
  });

  it("Escape puts the subject back and sends nothing; the field takes at most 300 characters", async () => {
    const s = show();
    fireEvent.change(subject(), { target: { value: "Other" } });
    fireEvent.keyDown(subject(), { key: "Escape" });
    fireEvent.blur(subject());
    await act(settle);
    expect(subject().value).toBe("Pay invoice");
    expect(s.patches()).toEqual([]);
    expect(subject().maxLength).toBe(300);
  });

  it("overlapping status and subject changes: the second carries the first answer's version", async () => {
    const s = show();
    fireEvent.change(screen.getByLabelText("Status"), { target: { value: "done" } });
    fireEvent.change(subject(), { target: { value: "New subject" } });
    fireEvent.blur(subject());
    await act(settle);
    expect(s.patches()).toEqual([{ status_id: "done", version: 1 }]);
    await act(async () => s.held[0].resolve(ok({ status: STATUSES[0], version: 2, updated_at: "2024-01-02" })));
    await act(settle);
    expect(s.patches()).toEqual([
      { status_id: "done", version: 1 },
      { subject: "New subject", version: 2 },
    ]);
  });

  it("a real conflict offers Reload, and the next change carries the reloaded version", async () => {
    const s = show((r) => (r.method === "GET" ? ok({ version: 7, updated_at: "2024-03-01", subject: "Theirs" }) : null));
    fireEvent.change(screen.getByLabelText("Status"), { target: { value: "done" } });
    await act(settle);
    await act(async () => s.held[0].resolve({ status: 409, body: { error: { code: "version_conflict", message: "stale" } } }));
    await act(settle);
    expect(screen.getByRole("alert").firstChild?.textContent).toBe("Changed on another device.");
    fireEvent.click(screen.getByRole("button", { name: "Reload" }));
    await act(settle);
    expect(subject().value).toBe("Theirs");
    fireEvent.change(screen.getByLabelText("Status"), { target: { value: "done" } });
    await act(settle);
    expect(s.patches()[1]).toEqual({ status_id: "done", version: 7 });
  });

  it("Ctrl+Enter on an unchanged description draft still sends", async () => {
    const s = show();
    fireEvent.click(screen.getByRole("button", { name: "Add one" }));
    fireEvent.keyDown(screen.getByLabelText("Description"), { key: "Enter", ctrlKey: true });
    await act(settle);
    expect(s.patches()).toEqual([{ body: "", version: 1 }]);
  });

  it("renders the description without its raw HTML; links never navigate", async () => {
    const opened: string[] = [];
    const fake = fakeHost();
    const rt = createRuntime({ ...fake.host, openUrl: async (u: string) => void opened.push(u) }, initialState());
    render(
      <PageContext value={{ rt, history: { back: () => undefined } }}>
        <TaskDetail
          task={{ ...TASK, body: '<script>x</script>\n\n[ok](https://e.example) [bad](javascript:alert(1)) ![diagram](x.png)' }}
          plan={null}
          statuses={STATUSES}
          acceptDrops={false}
          onChanged={() => undefined}
          onDeleted={() => undefined}
        />
      </PageContext>,
    );
    expect(document.querySelector("script")).toBeNull();
    expect(screen.getByText("[image: diagram]")).toBeTruthy();
    for (const name of ["ok", "bad"]) expect(fireEvent.click(screen.getByRole("link", { name }))).toBe(false);
    expect(opened).toEqual(["https://e.example"]);
  });
});

describe("uploads", () => {
  it("of three dropped files the second fails, the third uploads, one GET at the end; foreign events move nothing", async () => {
    const uploads: { args: Record<string, unknown>; answer: Deferred<unknown> }[] = [];
    const files = ["a", "b", "c"].map((n) => ({ path: `/tmp/${n}.txt`, name: `${n}.txt`, size: 100 }));
    const s = show(() => ok({ attachments: [], updated_at: "2024-05-01" }), {
      describe_files: () => files,
      tasks_upload_attachment: (args: Record<string, unknown>) => {
        const answer = deferred();
        uploads.push({ args, answer });
        return answer.promise;
      },
    });
    act(() => void s.fake.drag({ type: "enter", paths: [] }));
    expect(screen.getByText("Drop files to attach to WS-1")).toBeTruthy();
    await act(async () => void s.fake.drag({ type: "drop", paths: files.map((f) => f.path) }));
    await act(settle);
    expect(uploads).toHaveLength(1);
    const id = uploads[0].args.progressId as string;
    act(() => s.fake.emit("tasks-upload-progress", { id: "upload-other", sent: 90, total: 100 }));
    expect(screen.getByText("0%")).toBeTruthy();
    act(() => s.fake.emit("tasks-upload-progress", { id, sent: 40, total: 100 }));
    expect(screen.getByText("40%")).toBeTruthy();
    expect(screen.getByLabelText("Uploading a.txt")).toBeTruthy();
    await act(async () => uploads[0].answer.resolve({ status: 201, body: {} }));
    await act(settle);
    // A late event of the finished upload changes nothing.
    act(() => s.fake.emit("tasks-upload-progress", { id, sent: 100, total: 100 }));
    expect(screen.queryByText(/a\.txt/)).toBeNull();
    await act(async () => uploads[1].answer.resolve({ status: 413, body: { error: { message: "limit 50 MB" } } }));
    await act(settle);
    await act(async () => uploads[2].answer.resolve({ status: 201, body: {} }));
    await act(settle);
    expect(uploads.map((u) => (u.args.source as { path: string }).path)).toEqual(files.map((f) => f.path));
    expect(screen.getByText("This file is too large for the workspace's plan. (limit 50 MB)")).toBeTruthy();
    expect(screen.queryByText(/c\.txt/)).toBeNull();
    expect(s.requests.filter((r) => r.method === "GET")).toHaveLength(1);
    expect(s.changed).toHaveLength(1);
  });
});

describe("the new-task form", () => {
  it.each([
    ["Enter", { key: "Enter", ctrlKey: false }],
    ["Ctrl+Enter", { key: "Enter", ctrlKey: true }],
  ])("%s on a subject of only blanks sends nothing and points at the subject as if empty", async (_, key) => {
    const fake = fakeHost();
    render(
      <PageContext value={{ rt: createRuntime(fake.host, initialState()), history: { back: () => undefined } }}>
        <NewTaskForm workspace="w1" plan="free" statuses={STATUSES} onCreated={() => undefined} onCancel={() => undefined} />
      </PageContext>,
    );
    const field = screen.getByLabelText("Subject") as HTMLInputElement;
    fireEvent.change(field, { target: { value: " \t " } });
    const text = screen.getByLabelText(/Description/) as HTMLTextAreaElement;
    act(() => text.focus());
    fireEvent.keyDown(key.ctrlKey ? text : field, key);
    await act(settle);
    expect(fake.names()).not.toContain("tasks_api");
    expect(document.activeElement).toBe(field);
    expect(field.validationMessage).toBe(missingText());
  });

  it("two quick Ctrl+Enter make one task; the body goes only when not blank", async () => {
    const held = deferred();
    const posts: unknown[] = [];
    const fake = fakeHost({
      tasks_api: (args: Record<string, unknown>) => {
        posts.push(args.body);
        return held.promise;
      },
    });
    const rt = createRuntime(fake.host, initialState());
    const created: Task[] = [];
    render(
      <PageContext value={{ rt, history: { back: () => undefined } }}>
        <NewTaskForm workspace="w1" plan="free" statuses={STATUSES} onCreated={(t) => created.push(t)} onCancel={() => undefined} />
      </PageContext>,
    );
    fireEvent.change(screen.getByLabelText("Subject"), { target: { value: "  Call back " } });
    fireEvent.change(screen.getByLabelText(/Description/), { target: { value: "   " } });
    fireEvent.keyDown(screen.getByLabelText("Subject"), { key: "Enter", ctrlKey: true });
    fireEvent.keyDown(screen.getByLabelText("Subject"), { key: "Enter", ctrlKey: true });
    await act(settle);
    expect(posts).toEqual([{ subject: "Call back", status_id: "open" }]);
    expect((screen.getByRole("button", { name: "Creating…" }) as HTMLButtonElement).disabled).toBe(true);
    await act(async () => held.resolve({ status: 201, body: TASK }));
    await act(settle);
    expect(created).toHaveLength(1);
  });
});
