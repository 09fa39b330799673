/** @vitest-environment jsdom */
import { act, cleanup, fireEvent, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { TasksSettings } from "../../src/state/types";
import { refreshTasks } from "../../src/state/requests";
import type { Runtime } from "../../src/state/runtime";
import { saveTasksSettings } from "../../src/tasks/settings";
import { SEEN_KEY } from "../../src/tasks/view";
import { deferred, settle, type Deferred } from "../support/fake_host";
import { renderShell } from "../support/render";

vi.setConfig({ testTimeout: 30_000 });

beforeEach(() => localStorage.clear());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const CONNECTED: TasksSettings = { server_url: "https://t.example.org", has_token: true, last_workspace_id: "w1" };
const STATUSES = [
  { id: "open", name: "Open", color: "#00f", position: 1, category: "open" },
  { id: "done", name: "Done", color: "#0f0", position: 2, category: "done" },
];
const WORKSPACES = [
  { id: "w1", name: "One", key: "ONE", plan: "free" },
  { id: "w2", name: "Two", key: "TWO", plan: "pro" },
];

const task = (id: string, status = STATUSES[0], updated_at = "2024-01-01T00:00:00.000Z", workspace_id = "w1") => ({
  id,
  key: id.toUpperCase(),
  subject: `Subject ${id}`,
  status,
  updated_at,
  workspace_id,
});

interface Request {
  method: string;
  path: string;
  query: Record<string, string> | null;
  answer: Deferred<{ status: number; body: unknown }>;
}

/** tasks_api whose task-list requests the test answers; the rest answer at once from `fixed`. */
function server(fixed: (method: string, path: string) => { status: number; body: unknown } | undefined = () => undefined) {
  const lists: Request[] = [];
  const all: Omit<Request, "answer">[] = [];
  const tasks_api = (args: Record<string, unknown>) => {
    const { method, path, query } = args as { method: string; path: string; query: Record<string, string> | null };
    all.push({ method, path, query });
    const own = fixed(method, path);
    if (own) return own;
    if (path === "/api/v1/me") return { status: 200, body: { user: {}, workspaces: WORKSPACES } };
    if (path.endsWith("/statuses")) return { status: 200, body: { statuses: STATUSES } };
    if (path.endsWith("/usage")) return { status: 200, body: { plan: "free", limits: { open_tasks: { current: 3, max: 10 } } } };
    const answer = deferred<{ status: number; body: unknown }>();
    lists.push({ method, path, query, answer });
    return answer.promise;
  };
  return { lists, all, tasks_api };
}

function show(s: ReturnType<typeof server>, state: Record<string, unknown> = {}, answers: Record<string, unknown> = {}) {
  return renderShell(
    { view: "tasks", tasksSettings: CONNECTED, ...state },
    { list_cached: [], sync_folder: [], list_folders: [], get_watched_folders: {}, tasks_api: s.tasks_api, ...answers },
  );
}

const page = (tasks: unknown[], next_cursor: string | null = null) => ({ status: 200, body: { tasks, next_cursor } });
const list = () => within(screen.getByRole("region", { name: "Tasks" }));
const rows = () => list().queryAllByRole("button").filter((b) => b.classList.contains("task-row")).map((b) => b.querySelector(".task-key")!.textContent);
const flush = () => act(settle);
const pane = () => within(screen.getByRole("region", { name: "Task" }));
const field = (name: string) => pane().getByLabelText(name) as HTMLInputElement;
const options = (select: HTMLElement) => Array.from((select as HTMLSelectElement).options).map((o) => o.value);

describe("the Tasks view", () => {
  it("offers to connect when no token is stored, requesting nothing", async () => {
    const s = server();
    const { rt } = show(s, { tasksSettings: { ...CONNECTED, has_token: false } });
    expect(screen.getByText("Tasks isn't connected yet.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Connect Tasks" }));
    expect(rt.store.get().tasksSettingsRequest).toEqual({ notice: null });
    expect(s.all).toHaveLength(0);
  });

  it("searches 250 ms after the last keystroke; blanks are no search", async () => {
    vi.useFakeTimers();
    const s = server();
    show(s);
    await flush();
    expect(s.lists.map((r) => r.query)).toEqual([{ status: "open", limit: "50" }]);
    fireEvent.change(list().getByLabelText("Search tasks"), { target: { value: "  " } });
    await act(() => vi.advanceTimersByTimeAsync(300));
    expect(s.lists).toHaveLength(1);
    fireEvent.change(list().getByLabelText("Search tasks"), { target: { value: " inv" } });
    await act(() => vi.advanceTimersByTimeAsync(200));
    fireEvent.change(list().getByLabelText("Search tasks"), { target: { value: " invoice " } });
    await act(() => vi.advanceTimersByTimeAsync(249));
    expect(s.lists).toHaveLength(1);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(s.lists.map((r) => r.query?.q)).toEqual([undefined, "invoice"]);
  });

  it("applies only the latest load, and the first load marks nothing unseen", async () => {
    const s = server();
    show(s);
    await flush();
    fireEvent.click(within(list().getByRole("group", { name: "Show" })).getByRole("button", { name: "All" }));
    await flush();
    expect(s.lists).toHaveLength(3);
    await act(async () => {
      s.lists[1].answer.resolve(page([task("a")]));
      s.lists[2].answer.resolve(page([task("d", STATUSES[1])]));
    });
    await flush();
    await act(async () => s.lists[0].answer.resolve(page([task("stale")])));
    await flush();
    expect(rows()).toEqual(["A", "D"]);
    expect(list().getAllByRole("button").filter((b) => b.classList.contains("unseen"))).toHaveLength(0);
    expect(JSON.parse(localStorage.getItem(SEEN_KEY)!)).toEqual({ a: task("a").updated_at, d: task("d").updated_at });
    expect(list().getByText("3 / 10 open tasks")).toBeTruthy();
  });

  it("drops a Load more page of a list that was replaced, and runs one per status at a time", async () => {
    vi.useFakeTimers();
    const s = server();
    show(s);
    await flush();
    await act(async () => s.lists[0].answer.resolve(page([task("a")], "c1")));
    await flush();
    expect(list().getByText("1+")).toBeTruthy();
    fireEvent.click(list().getByRole("button", { name: "Load more" }));
    fireEvent.click(list().getByRole("button", { name: "Load more" }));
    await flush();
    expect(s.lists.map((r) => r.query?.cursor)).toEqual([undefined, "c1"]);
    fireEvent.change(list().getByLabelText("Search tasks"), { target: { value: "x" } });
    await act(() => vi.advanceTimersByTimeAsync(250));
    await act(async () => s.lists[2].answer.resolve(page([task("b")])));
    await flush();
    await act(async () => s.lists[1].answer.resolve(page([task("old")], "c2")));
    await flush();
    expect(rows()).toEqual(["B"]);
    expect(list().queryByRole("button", { name: "Load more" })).toBeNull();
  });

  it("a Load more without a next cursor removes the +", async () => {
    const s = server();
    show(s);
    await flush();
    await act(async () => s.lists[0].answer.resolve(page([task("a")], "c1")));
    await flush();
    fireEvent.click(list().getByRole("button", { name: "Load more" }));
    await flush();
    await act(async () => s.lists[1].answer.resolve(page([task("b", STATUSES[0], "2024-02-01"), task("a")])));
    await flush();
    expect(rows()).toEqual(["B", "A"]);
    expect(list().getByText("2")).toBeTruthy();
  });

  it("a 401 offers Tasks settings with its text as the notice, and Retry", async () => {
    const s = server((_, path) => (path.endsWith("/statuses") ? { status: 401, body: null } : undefined));
    const { rt } = show(s);
    await flush();
    const alert = list().getByRole("alert");
    expect(alert.firstChild?.textContent).toBe("Tasks token is invalid or revoked.");
    fireEvent.click(within(alert).getByRole("button", { name: "Tasks settings" }));
    expect(rt.store.get().tasksSettingsRequest).toEqual({ notice: "Tasks token is invalid or revoked." });
    const before = s.all.length;
    fireEvent.click(within(alert).getByRole("button", { name: "Retry" }));
    await flush();
    expect(s.all.length).toBeGreaterThan(before);
  });

  it("a selected task of another workspace switches the choice without storing it, asked for once", async () => {
    const other = task("x", STATUSES[0], "2024-03-01T00:00:00.000Z", "w2");
    const s = server((_, path) => (path === "/api/v1/tasks/x" ? { status: 200, body: other } : undefined));
    const { fake } = show(s, { selectedTask: "x" });
    await flush();
    await act(async () => s.lists[0].answer.resolve(page([task("a")])));
    await flush();
    expect((list().getByLabelText("Workspace") as HTMLSelectElement).value).toBe("w2");
    expect(fake.names()).not.toContain("set_tasks_workspace");
    expect(s.all.filter((r) => r.path === "/api/v1/tasks/x")).toHaveLength(1);
    await act(async () => s.lists[1].answer.resolve(page([other])));
    await flush();
    const pane = within(screen.getByRole("region", { name: "Task" }));
    expect((pane.getByLabelText("Subject") as HTMLInputElement).value).toBe("Subject x");
  });

  it("a selected task gone from the server is asked for once; its pane says so and leads back to the list", async () => {
    const s = server((_, path) => (path === "/api/v1/tasks/gone" ? { status: 404, body: null } : undefined));
    const { rt } = show(s, { selectedTask: "gone" });
    await flush();
    expect(pane().getByText("Loading…")).toBeTruthy();
    await act(async () => s.lists[0].answer.resolve(page([task("a")])));
    await flush();
    await flush();
    expect(s.all.filter((r) => r.path === "/api/v1/tasks/gone")).toHaveLength(1);
    expect(list().queryByRole("alert")).toBeNull();
    expect(rows()).toEqual(["A"]);
    const alert = pane().getByRole("alert");
    expect(alert.firstChild?.textContent).toBe("This task isn't available. It may have been deleted, or you're no longer a member.");
    fireEvent.click(within(alert).getByRole("button", { name: "Back to the list" }));
    expect(rt.store.get().selectedTask).toBeNull();
    expect(pane().getByText("Select a task to see it.")).toBeTruthy();
  });

  it.each([
    ["an unreachable server", () => Promise.reject({ kind: "network", message: "connection refused" }), "Tasks server unreachable. Check your connection and the server URL.", null],
    ["a server fault", () => ({ status: 502, body: null }), "The Tasks server had a problem (HTTP 502). Try again later.", null],
    ["a revoked token", () => ({ status: 401, body: null }), "Tasks token is invalid or revoked.", "Tasks settings"],
  ])("a selected task that fails to load through %s shows why in its pane, and Retry asks again", async (_, failure, text, extra) => {
    let failing = true;
    const s = server((_, path) => {
      if (path !== "/api/v1/tasks/x") return undefined;
      return failing ? (failure() as { status: number; body: unknown }) : { status: 200, body: task("x") };
    });
    show(s, { selectedTask: "x" });
    await flush();
    await act(async () => s.lists[0].answer.resolve(page([task("a")])));
    await flush();
    const alert = pane().getByRole("alert");
    expect(alert.firstChild?.textContent).toBe(text);
    expect(within(alert).queryByRole("button", { name: "Tasks settings" }) !== null).toBe(extra !== null);
    expect(pane().queryByText("Loading…")).toBeNull();
    failing = false;
    fireEvent.click(within(alert).getByRole("button", { name: "Retry" }));
    await flush();
    expect(field("Subject").value).toBe("Subject x");
    expect(s.all.filter((r) => r.path === "/api/v1/tasks/x")).toHaveLength(2);
  });

  it.each([["a task", "x"], ["a new task", "new"]])("with %s selected, a failed start-up shows its failure in the task pane too", async (_, selectedTask) => {
    let revoked = true;
    const s = server((_, path) => (path === "/api/v1/me" && revoked ? { status: 401, body: null } : undefined));
    show(s, { selectedTask });
    await flush();
    const alert = pane().getByRole("alert");
    expect(alert.firstChild?.textContent).toBe("Tasks token is invalid or revoked.");
    // Nothing says it is still loading once the start-up has failed.
    expect(screen.queryByText("Loading…")).toBeNull();
    revoked = false;
    fireEvent.click(within(alert).getByRole("button", { name: "Retry" }));
    await flush();
    expect(pane().queryByRole("alert")).toBeNull();
    expect((list().getByLabelText("Workspace") as HTMLSelectElement).value).toBe("w1");
  });

  it("takes a status colour only when it is a colour, into the heading's dot and the detail's status", async () => {
    const tracked = { ...STATUSES[0], color: "url(https://tracker.example/p.png)" };
    const s = server((_, path) => (path.endsWith("/statuses") ? { status: 200, body: { statuses: [tracked, STATUSES[1]] } } : undefined));
    show(s);
    await flush();
    await act(async () => s.lists[0].answer.resolve(page([task("a", tracked)])));
    await flush();
    fireEvent.click(list().getByRole("button", { name: /Subject a/ }));
    const styles = [
      list().getByRole("heading", { name: /Open/ }).querySelector(".dot")!,
      within(screen.getByRole("region", { name: "Task" })).getByLabelText("Status"),
    ].map((e) => e.getAttribute("style") ?? "");
    expect(styles.join(" ")).not.toContain("url");
  });

  it("a task opened from a chip that no list holds shows once the list has answered, and keeps its draft through later loads", async () => {
    const done = task("x", STATUSES[1], "2024-03-01T00:00:00.000Z");
    const s = server((_, path) => (path === "/api/v1/tasks/x" ? { status: 200, body: done } : undefined));
    const { rt } = show(s, { selectedTask: "x" });
    await flush();
    await act(async () => s.lists[0].answer.resolve(page([task("a")])));
    await flush();
    expect(field("Subject").value).toBe("Subject x");
    fireEvent.click(pane().getByRole("button", { name: "Edit" }));
    fireEvent.change(field("Description"), { target: { value: "half-written" } });
    act(() => refreshTasks(rt));
    await flush();
    await act(async () => s.lists[1].answer.resolve(page([task("a")])));
    await flush();
    expect(field("Description").value).toBe("half-written");
    expect(s.all.filter((r) => r.path === "/api/v1/tasks/x")).toHaveLength(1);
  });

  it("a task chosen in the list keeps its draft and upload rows when a list load no longer holds it", async () => {
    const s = server((_, path) => (path === "/api/v1/tasks/a" ? { status: 200, body: task("a") } : undefined));
    show(s, {}, {
      pick_files: [{ path: "/tmp/big.iso", name: "big.iso", size: 9 }],
      tasks_upload_attachment: { status: 413, body: null },
    });
    await flush();
    await act(async () => s.lists[0].answer.resolve(page([task("a")])));
    await flush();
    fireEvent.click(list().getByRole("button", { name: /Subject a/ }));
    fireEvent.click(pane().getByRole("button", { name: "📎 Add files" }));
    await flush();
    fireEvent.click(pane().getByRole("button", { name: "Edit" }));
    fireEvent.change(field("Description"), { target: { value: "half-written" } });
    fireEvent.click(within(list().getByRole("group", { name: "Show" })).getByRole("button", { name: "Done" }));
    await flush();
    await act(async () => s.lists[1].answer.resolve(page([])));
    await flush();
    expect(field("Description").value).toBe("half-written");
    expect(pane().getByText(/big\.iso/).closest("li")!.className).toBe("upload failed");
  });

  it.each([
    ["a saved connection", (rt: Runtime) => saveTasksSettings(rt, "https://t.example.org", "new-token")],
    ["Retry", () => fireEvent.click(within(list().getByRole("alert")).getByRole("button", { name: "Retry" }))],
    ["Refresh", (rt: Runtime) => refreshTasks(rt)],
  ])("after a failed start-up, %s starts it again: who am I, workspace, list", async (_, action) => {
    let revoked = true;
    const s = server((_, path) => (path === "/api/v1/me" && revoked ? { status: 401, body: null } : undefined));
    const { rt } = show(s, { selectedTask: "a" }, { save_tasks_settings: () => ({ ...CONNECTED }) });
    await flush();
    expect(list().getByRole("alert").firstChild?.textContent).toBe("Tasks token is invalid or revoked.");
    revoked = false;
    await act(async () => void (await action(rt)));
    await flush();
    expect(list().queryByRole("alert")).toBeNull();
    expect((list().getByLabelText("Workspace") as HTMLSelectElement).value).toBe("w1");
    await act(async () => s.lists[0].answer.resolve(page([task("a")])));
    await flush();
    expect(rows()).toEqual(["A"]);
    expect(field("Subject").value).toBe("Subject a");
  });

  it("the new-task form offers and sends the current workspace's statuses, however late they arrive", async () => {
    const triage = { id: "triage", name: "Triage", color: "#888", position: 1, category: "open" };
    const s = server((method, path) => {
      if (path === "/api/v1/workspaces/w2/statuses") return { status: 200, body: { statuses: [triage] } };
      if (method === "POST") return { status: 201, body: task(path.includes("w2") ? "n2" : "n1") };
      return undefined;
    });
    const { fake } = show(s, { selectedTask: "new" });
    await flush();
    expect(options(field("Status"))).toEqual([]);
    await act(async () => s.lists[0].answer.resolve(page([])));
    await flush();
    expect(field("Status").value).toBe("open");
    fireEvent.change(field("Subject"), { target: { value: "First" } });
    fireEvent.click(pane().getByRole("button", { name: "Create task" }));
    await flush();

    fireEvent.change(list().getByLabelText("Workspace"), { target: { value: "w2" } });
    fireEvent.click(list().getByRole("button", { name: "New task" }));
    await flush();
    expect(options(field("Status"))).toEqual([]);
    await act(async () => s.lists.at(-1)!.answer.resolve(page([])));
    await flush();
    expect(options(field("Status"))).toEqual(["triage"]);
    fireEvent.change(field("Subject"), { target: { value: "Second" } });
    fireEvent.click(pane().getByRole("button", { name: "Create task" }));
    await flush();
    expect(fake.calls.filter((c) => c.args.method === "POST").map((c) => [c.args.path, (c.args.body as { status_id?: string }).status_id])).toEqual([
      ["/api/v1/workspaces/w1/tasks", "open"],
      ["/api/v1/workspaces/w2/tasks", "triage"],
    ]);
  });

  it("with an unreadable seen map starts afresh; a newer task is unseen until opened", async () => {
    localStorage.setItem(SEEN_KEY, "{");
    const s = server();
    const { rt } = show(s);
    await flush();
    await act(async () => s.lists[0].answer.resolve(page([task("a")])));
    await flush();
    expect(list().getAllByRole("button").filter((b) => b.classList.contains("unseen"))).toHaveLength(0);
    act(() => rt.store.set((st) => ({ refreshKey: st.refreshKey + 1 })));
    await flush();
    await act(async () => s.lists[1].answer.resolve(page([task("a", STATUSES[0], "2024-09-01T00:00:00.000Z")])));
    await flush();
    const row = () => list().getAllByRole("button").find((b) => b.classList.contains("task-row"))!;
    expect(row().classList.contains("unseen")).toBe(true);
    fireEvent.click(row());
    await flush();
    expect(row().classList.contains("unseen")).toBe(false);
    expect(JSON.parse(localStorage.getItem(SEEN_KEY)!).a).toBe("2024-09-01T00:00:00.000Z");
  });
});
