import { memo, useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { formatMessageDate } from "../mail/format";
import { taskRefsOf } from "../mail/taskRefs";
import { useAppState, usePage } from "../shell/context";
import { useSearchShortcut } from "../shell/shortcuts";
import { showToast } from "../state/page";
import { requestTasksSettings } from "../state/requests";
import type { Runtime } from "../state/runtime";
import { cssColor } from "./statusColor";
import { NewTaskForm, TaskDetail } from "./TaskDetail";
import { HttpError, tasksApi, taskErrorMessage, type TaskErrorMessage } from "./api";
import {
  PAGE_SIZE,
  admits,
  SEARCH_DELAY_MS,
  chooseWorkspace,
  emptyText,
  groupsOf,
  isUnseen,
  markSeen,
  mergeTasks,
  readSeen,
  seenOf,
  storeSeen,
  taskSeconds,
  usageLine,
  workspaceLabel,
  type Filter,
  type Group,
  type ListPage,
  type SeenMap,
  type Status,
  type Task,
  type Usage,
  type Workspace,
} from "./view";

const FILTERS: Filter[] = ["Open", "Done", "All"];
const NO_STATUSES: Status[] = [];

function storage(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

const noStorage = { getItem: () => null, setItem: () => undefined };

/** The list and the task pane of the Tasks view; their state is dropped when the view is left. */
export function TasksPanes({ narrow }: { narrow: boolean }) {
  const connected = useAppState((s) => s.tasksSettings?.has_token === true);
  return connected ? (
    <ConnectedView narrow={narrow} />
  ) : (
    <>
      <section className="pane list-pane" aria-label="Tasks">
        <div className="tasks-connect">
          <h2>☑ Tasks</h2>
          <p>
            Turn emails into tasks and track them in shared workspaces. Connect Quillmere to your Tasks server with a
            personal API token.
          </p>
          <ConnectButton />
        </div>
      </section>
      <section className="pane reader-pane" aria-label="Task">
        <p className="empty-pane">Tasks isn't connected yet.</p>
      </section>
    </>
  );
}

function ConnectButton() {
  const { rt } = usePage();
  return (
    <button type="button" className="primary" onClick={() => requestTasksSettings(rt)}>
      Connect Tasks
    </button>
  );
}

/** Reports changed tasks to the page: the message list's badges look them up afresh. */
function reportChange(rt: Runtime): void {
  taskRefsOf(rt).clear();
}

function ConnectedView({ narrow }: { narrow: boolean }) {
  const { rt, history } = usePage();
  const api = useMemo(() => tasksApi(rt.host), [rt]);
  // Every save hands over a new settings object, even with the same values: a new token starts over.
  const settings = useAppState((s) => s.tasksSettings);
  const lastWorkspace = settings?.last_workspace_id ?? null;
  const selection = useAppState((s) => s.selectedTask);
  const refreshKey = useAppState((s) => s.refreshKey);

  const [workspaces, setWorkspaces] = useState<Workspace[] | null>(null);
  const [workspace, setWorkspace] = useState("");
  // With the workspace they belong to: until its own arrive, a workspace has none.
  const [statusList, setStatusList] = useState<{ workspace: string; list: Status[] }>({ workspace: "", list: [] });
  const [tasks, setTasks] = useState<Task[]>([]);
  // The selected task as last shown or fetched, beside the list: a list load that does not hold it
  // (another filter, a search, past the first page) must not take it from the detail.
  const [held, setHeld] = useState<Task | null>(null);
  const [cursors, setCursors] = useState<Record<string, string | null>>({});
  const [filter, setFilter] = useState<Filter>("Open");
  const [query, setQuery] = useState("");
  const [usage, setUsage] = useState<Usage | null>(null);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<TaskErrorMessage | null>(null);
  // What the task pane shows instead of "Loading…" once the request it waits for has failed: the
  // start-up's failure, or the selected task's own fetch.
  const [startFailure, setStartFailure] = useState<TaskErrorMessage | null>(null);
  const [fetchFailure, setFetchFailure] = useState<FetchFailure | null>(null);
  const [seen, setSeenState] = useState<SeenMap>(() => Object.create(null));
  // The latest map, ahead of the render that shows it: marks made before that render build on it.
  const seenRef = useRef(seen);
  const setSeen = useCallback((map: SeenMap) => {
    seenRef.current = map;
    setSeenState(map);
  }, []);

  const tasksRef = useRef(tasks);
  tasksRef.current = tasks;
  const workspaceRef = useRef(workspace);
  workspaceRef.current = workspace;
  const lastWorkspaceRef = useRef(lastWorkspace);
  lastWorkspaceRef.current = lastWorkspace;
  const workspacesRef = useRef(workspaces);
  workspacesRef.current = workspaces;
  const loadNumber = useRef(0);
  // Ahead of the render that shows `loading`: effects of the same render see a load just started.
  const listLoading = useRef(false);
  const startNumber = useRef(0);
  const startRunning = useRef(false);
  const moreRunning = useRef(new Set<string>());

  const plan = workspaces?.find((w) => w.id === workspace)?.plan ?? null;
  const planRef = useRef(plan);
  planRef.current = plan;

  // The start-up: who the user is and so the workspace, whose change then loads the list. Only the
  // latest start applies its answer.
  const startUp = useCallback(() => {
    const n = ++startNumber.current;
    startRunning.current = true;
    setError(null);
    setStartFailure(null);
    api.me().then(
      (me) => {
        if (n !== startNumber.current) return;
        const list = ((me as { workspaces?: Workspace[] })?.workspaces ?? []) as Workspace[];
        setWorkspaces(list);
        setWorkspace((current) => chooseWorkspace(list, current, lastWorkspaceRef.current));
      },
      (e) => {
        if (n !== startNumber.current) return;
        const failure = taskErrorMessage(e);
        setError(failure);
        setStartFailure(failure);
      },
    ).finally(() => {
      if (n === startNumber.current) startRunning.current = false;
    });
  }, [api]);

  // Whenever the view is shown, and again for every saved connection or remembered workspace.
  useEffect(() => {
    startUp();
    return () => {
      startNumber.current += 1;
      startRunning.current = false;
    };
  }, [startUp, settings]);

  const loadUsage = useCallback(
    (ws: string) => {
      api.usage(ws).then(
        (u) => workspaceRef.current === ws && setUsage(u as Usage),
        () => workspaceRef.current === ws && setUsage(null),
      );
    },
    [api],
  );

  const load = useCallback(async () => {
    const ws = workspace;
    if (ws === "") {
      // No workspace (yet): a load of the one before must not land, and a refresh after a failed
      // start-up starts over.
      loadNumber.current += 1;
      listLoading.current = false;
      setLoading(false);
      if (!startRunning.current) startUp();
      return;
    }
    const n = ++loadNumber.current;
    listLoading.current = true;
    setLoading(true);
    setError(null);
    // A new list may hold the selected task, and a failed fetch of it is asked again after it.
    setFetchFailure(null);
    try {
      const all = (await api.statuses(ws)) as Status[];
      const admitted = all.filter((s) => admits(filter, s));
      const pages = await Promise.all(
        admitted.map((s) => api.listTasks(ws, { status: s.id, q: query, limit: PAGE_SIZE }) as Promise<ListPage>),
      );
      if (n !== loadNumber.current) return;
      const loaded = pages.flatMap((p) => p.tasks ?? []);
      setStatusList({ workspace: ws, list: all });
      setTasks(loaded);
      setCursors(Object.fromEntries(admitted.map((s, i) => [s.id, pages[i].next_cursor ?? null])));
      const store = storage() ?? noStorage;
      const stored = readSeen(store);
      if (stored) {
        setSeen(stored);
      } else {
        setSeen(storeSeen(store, seenOf(loaded), new Set(loaded.map((t) => t.id))));
      }
    } catch (e) {
      if (n === loadNumber.current) setError(taskErrorMessage(e, planRef.current));
    } finally {
      if (n === loadNumber.current) {
        listLoading.current = false;
        setLoading(false);
        loadUsage(ws);
      }
    }
  }, [api, workspace, filter, query, loadUsage, setSeen, startUp]);

  const retry = () => {
    startUp();
    void load();
  };

  useEffect(() => {
    void load();
  }, [load, refreshKey]);

  const loadMore = async (status: string) => {
    const cursor = cursors[status];
    if (!cursor || moreRunning.current.has(status)) return;
    // A page of an older list (another workspace, filter or search) would mix lists.
    const n = loadNumber.current;
    const ws = workspace;
    moreRunning.current.add(status);
    try {
      const page = (await api.listTasks(ws, { status, q: query, limit: PAGE_SIZE, cursor })) as ListPage;
      if (n !== loadNumber.current) return;
      setTasks((old) => mergeTasks(old, page.tasks ?? []));
      setCursors((old) => ({ ...old, [status]: page.next_cursor ?? null }));
    } catch (e) {
      if (n === loadNumber.current) setError(taskErrorMessage(e, planRef.current));
    } finally {
      moreRunning.current.delete(status);
    }
  };

  const chooseByHand = (id: string) => {
    setWorkspace(id);
    setTasks([]);
    setHeld(null);
    setUsage(null);
    rt.store.set({ selectedTask: null });
    rt.host.invoke("set_tasks_workspace", { workspaceId: id }).catch((e) => console.error("could not remember workspace", e));
  };

  // Stored here, not in a state updater: an updater may run more than once, and each store writes
  // the whole map.
  const rememberSeen = useCallback((task: Task) => {
    const next = markSeen(seenRef.current, task);
    if (next === seenRef.current) return;
    const onShow = new Set(tasksRef.current.map((t) => t.id)).add(task.id);
    setSeen(storeSeen(storage() ?? noStorage, next, onShow));
  }, [setSeen]);

  const statuses = statusList.list;
  // What the detail and the new-task form offer: only the current workspace's own statuses.
  const workspaceStatuses = statusList.workspace === workspace ? statuses : NO_STATUSES;

  const listed = selection && selection !== "new" ? tasks.find((t) => t.id === selection) : undefined;
  const kept = held !== null && held.id === selection ? held : undefined;
  const selected = listed && kept ? (kept.updated_at > listed.updated_at ? kept : listed) : (listed ?? kept);
  useEffect(() => {
    if (selected && selected !== held) setHeld(selected);
  }, [selected, held]);

  // Tasks deleted here; an answer of an earlier request must not bring one back.
  const gone = useRef(new Set<string>());

  // A selected task that is not held is fetched whenever no list load runs (a list load running
  // may well bring it); one request at a time.
  const fetching = useRef<string | null>(null);
  const shown = selected !== undefined;
  useEffect(() => {
    if (!selection || selection === "new" || shown || listLoading.current || workspaces === null) return;
    if (fetching.current === selection || fetchFailure?.id === selection) return;
    const id = selection;
    fetching.current = id;
    api
      .task(id)
      .then(
        (t) => {
          const task = t as Task;
          if (rt.store.get().selectedTask !== id || gone.current.has(task.id)) return;
          const known = workspacesRef.current ?? [];
          if (task.workspace_id !== workspaceRef.current && known.some((w) => w.id === task.workspace_id)) {
            setWorkspace(task.workspace_id);
          }
          setHeld(task);
          setTasks((old) => mergeTasks(old, [task]));
        },
        (e) => {
          if (rt.store.get().selectedTask !== id) return;
          setFetchFailure({ id, error: taskErrorMessage(e), gone: e instanceof HttpError && e.status === 404 });
        },
      )
      .finally(() => {
        if (fetching.current === id) fetching.current = null;
      });
  }, [api, rt, selection, shown, loading, workspaces, fetchFailure]);

  useEffect(() => {
    if (selected) rememberSeen(selected);
  }, [selected, rememberSeen]);

  const changed = (task: Task) => {
    if (gone.current.has(task.id)) return;
    setHeld((h) => (h?.id === task.id && h.updated_at <= task.updated_at ? task : h));
    setTasks((old) => {
      const known = old.find((t) => t.id === task.id);
      // A late answer must not replace a later copy.
      if (known && known.updated_at > task.updated_at) return old;
      return mergeTasks(old, [task]);
    });
    rememberSeen(task);
    loadUsage(workspace);
    reportChange(rt);
  };
  const deleted = (id: string) => {
    gone.current.add(id);
    setHeld((h) => (h?.id === id ? null : h));
    setTasks((old) => old.filter((t) => t.id !== id));
    rt.store.set({ selectedTask: null });
    loadUsage(workspace);
    reportChange(rt);
  };
  const acceptDrops = useAppState((s) => !s.composer && !s.createTask && !s.tasksSettingsRequest);

  const groups = useMemo(() => groupsOf(statuses, tasks, filter, cursors), [statuses, tasks, filter, cursors]);
  const anyTask = groups.some((g) => g.tasks.length > 0);
  const select = useCallback((id: string | null) => rt.store.set({ selectedTask: id }), [rt]);
  // Marked in the click itself: the list then renders once for the selection and the mark.
  const openRow = useCallback(
    (task: Task) => {
      rememberSeen(task);
      select(task.id);
    },
    [rememberSeen, select],
  );
  // The rows keep one callback, so that a render of the view does not render every row.
  const moreRef = useRef(loadMore);
  moreRef.current = loadMore;
  const onMore = useCallback((status: string) => void moreRef.current(status), []);

  let body: ReactNode;
  if (loading && tasks.length === 0) body = <p className="empty-pane">Loading tasks…</p>;
  else if (workspaces !== null && workspaces.length === 0)
    body = <p className="empty-pane">You aren't in any workspace yet. Create one on the Tasks web page.</p>;
  else if (!anyTask && !loading && !error) body = <p className="empty-pane">{emptyText(query, filter)}</p>;
  else
    body = groups.map((g) => (
      <TaskGroup key={g.status.id} group={g} seen={seen} selected={selection} onSelect={openRow} onMore={onMore} />
    ));

  const usageShown = usage ? usageLine(usage) : null;

  // The selected task is neither listed nor fetched: why, once the request it waited for has ended.
  let paneFailure: FetchFailure | null = null;
  if (selection && selection !== "new" && fetchFailure?.id === selection) paneFailure = fetchFailure;
  else if (selection && workspaces === null && startFailure) paneFailure = { id: selection, error: startFailure, gone: false };
  const retryPane = () => {
    setFetchFailure(null);
    if (workspaces === null) startUp();
  };

  let pane: ReactNode;
  if (selection === "new" && workspace !== "") {
    pane = (
      <NewTaskForm
        workspace={workspace}
        plan={plan}
        statuses={workspaceStatuses}
        onCreated={(t) => {
          changed(t);
          select(t.id);
          showToast(rt, `Created ${t.key}`);
        }}
        onCancel={() => select(null)}
      />
    );
  } else if (selected) {
    pane = (
      <TaskDetail
        key={selected.id}
        task={selected}
        plan={plan}
        statuses={workspaceStatuses}
        acceptDrops={acceptDrops}
        onChanged={changed}
        onDeleted={deleted}
      />
    );
  } else if (paneFailure) {
    pane = (
      <TaskUnavailable
        failure={paneFailure}
        onRetry={retryPane}
        onSettings={(notice) => requestTasksSettings(rt, notice)}
        onBack={() => history.back()}
      />
    );
  } else if (selection === "new" && workspaces !== null && workspaces.length === 0) {
    pane = <p className="empty-pane">You aren't in any workspace yet. Create one on the Tasks web page.</p>;
  } else {
    pane = <p className="empty-pane">{selection ? "Loading…" : "Select a task to see it."}</p>;
  }

  return (
    <>
      <section className="pane list-pane tasks-list" aria-label="Tasks">
        <div className="tasks-controls">
          <div className="tasks-controls-row">
            <select aria-label="Workspace" value={workspace} onChange={(e) => chooseByHand(e.target.value)}>
              {workspaces === null ? (
                <option value="">{startFailure ? "Not loaded" : "Loading…"}</option>
              ) : (
                workspaces.map((w) => (
                  <option key={w.id} value={w.id}>
                    {workspaceLabel(w)}
                  </option>
                ))
              )}
            </select>
            <button type="button" className="primary" disabled={workspace === ""} onClick={() => select("new")}>
              New task
            </button>
          </div>
          <div role="group" aria-label="Show" className="tasks-filter">
            {FILTERS.map((f) => (
              <button key={f} type="button" aria-pressed={filter === f} onClick={() => setFilter(f)}>
                {f}
              </button>
            ))}
          </div>
          <TaskSearch onQuery={setQuery} />
          {usageShown && <p className={usageShown.reached ? "tasks-usage reached" : "tasks-usage"}>{usageShown.text}</p>}
        </div>
        {error && (
          <div className="callout error" role="alert">
            {error.text}
            {error.action === "settings" && (
              <button type="button" className="ghost" onClick={() => requestTasksSettings(rt, error.text)}>
                Tasks settings
              </button>
            )}
            <button type="button" className="ghost" onClick={retry}>
              Retry
            </button>
          </div>
        )}
        {body}
      </section>
      <section className="pane reader-pane" aria-label="Task">
        {selection && narrow && (
          <button type="button" className="back" onClick={() => history.back()}>
            ← Back
          </button>
        )}
        {pane}
      </section>
    </>
  );
}

interface FetchFailure {
  id: string;
  error: TaskErrorMessage;
  /** The server no longer has the task (or no longer shows it to this user). */
  gone: boolean;
}

/** The task pane for a task that could not be fetched: why, and what can be done about it. */
function TaskUnavailable({
  failure,
  onRetry,
  onSettings,
  onBack,
}: {
  failure: FetchFailure;
  onRetry(): void;
  onSettings(notice: string): void;
  onBack(): void;
}) {
  const { error, gone } = failure;
  return (
    <div className="task-unavailable">
      <div className="callout error" role="alert">
        {gone ? "This task isn't available. It may have been deleted, or you're no longer a member." : error.text}
        {error.action === "settings" && (
          <button type="button" className="ghost" onClick={() => onSettings(error.text)}>
            Tasks settings
          </button>
        )}
        {gone ? (
          <button type="button" className="ghost" onClick={onBack}>
            Back to the list
          </button>
        ) : (
          <button type="button" className="ghost" onClick={onRetry}>
            Retry
          </button>
        )}
      </div>
    </div>
  );
}

/** The search field, with its text of its own: a keystroke renders the field, not the list. */
const TaskSearch = memo(function TaskSearch({ onQuery }: { onQuery(query: string): void }) {
  const [text, setText] = useState("");
  const field = useRef<HTMLInputElement>(null);
  useSearchShortcut(field, true);

  // The search query follows the text 250 ms after its last change.
  useEffect(() => {
    const t = setTimeout(() => onQuery(text.trim()), SEARCH_DELAY_MS);
    return () => clearTimeout(t);
  }, [text, onQuery]);

  return (
    <div className="search-field">
      <input
        ref={field}
        type="text"
        aria-label="Search tasks"
        placeholder="Search tasks…"
        spellCheck={false}
        value={text}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => e.key === "Escape" && setText("")}
      />
      {text !== "" && (
        <button type="button" className="ghost" title="Clear search" aria-label="Clear search" onClick={() => setText("")}>
          ✕
        </button>
      )}
    </div>
  );
});

interface GroupProps {
  group: Group;
  seen: SeenMap;
  selected: string | null;
  onSelect(task: Task): void;
  onMore(status: string): void;
}

const TaskGroup = memo(function TaskGroup({ group, seen, selected, onSelect, onMore }: GroupProps) {
  const { status, tasks, more } = group;
  return (
    <div className="task-group">
      <h3 className="task-group-heading">
        <span className="dot" style={{ backgroundColor: cssColor(status.color) }} aria-hidden="true" />
        {status.name} <span className="count">{`${tasks.length}${more ? "+" : ""}`}</span>
      </h3>
      {tasks.map((t) => (
        <TaskRow key={t.id} task={t} unseen={isUnseen(seen, t)} selected={t.id === selected} onSelect={onSelect} />
      ))}
      {more && (
        <button type="button" className="link load-more" onClick={() => onMore(status.id)}>
          Load more
        </button>
      )}
    </div>
  );
});

const TaskRow = memo(function TaskRow({
  task,
  unseen,
  selected,
  onSelect,
}: {
  task: Task;
  unseen: boolean;
  selected: boolean;
  onSelect(task: Task): void;
}) {
  const marks = ["task-row"];
  if (unseen) marks.push("unseen");
  if (selected) marks.push("selected");
  if (task.status?.category === "done") marks.push("done");
  return (
    <button type="button" className={marks.join(" ")} aria-current={selected || undefined} onClick={() => onSelect(task)}>
      <span className="dot" aria-hidden="true" />
      <span className="task-key">{task.key}</span>
      <span className="subject">{task.subject}</span>
      {task.source ? <span title="Made from an email">✉</span> : null}
      {Array.isArray(task.attachments) && task.attachments.length > 0 ? <span title="Attachments">📎</span> : null}
      <span className="date">{formatMessageDate(taskSeconds(task.updated_at))}</span>
    </button>
  );
});
