// The Tasks view's logic apart from React: the seen map, filters, groups and the usage line.

export const PAGE_SIZE = 50;
export const SEARCH_DELAY_MS = 250;
export const SEEN_KEY = "brovan.tasks.seen";

export interface Status {
  id: string;
  name: string;
  color: string;
  position: number;
  category: string;
}

export interface Workspace {
  id: string;
  name: string;
  key: string;
  plan: string;
}

export interface Task {
  id: string;
  key: string;
  subject: string;
  status: Status;
  updated_at: string;
  source?: unknown;
  attachments?: unknown[];
  workspace_id: string;
  [field: string]: unknown;
}

export interface Usage {
  plan: string;
  limits: { open_tasks: { current: number; max: number | null } };
}

export interface ListPage {
  tasks: Task[];
  next_cursor: string | null;
}

export type Filter = "Open" | "Done" | "All";
export type SeenMap = Record<string, string>;

type Storage = Pick<globalThis.Storage, "getItem" | "setItem">;

const textOrder = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);

// The text last read or written and its map: every list load reads the map, which is mostly the
// text this page wrote, and parsing thousands of entries again would hold up every list shown.
// Maps are never changed in place (markSeen copies), so one can be handed out again.
let known: { text: string; map: SeenMap | null } | null = null;

/** The stored map, or null when none is stored or it cannot be read; only own string entries count. */
export function readSeen(storage: Storage): SeenMap | null {
  try {
    const text = storage.getItem(SEEN_KEY);
    if (text === null) return null;
    if (known?.text === text) return known.map;
    const map = parseSeen(text);
    known = { text, map };
    return map;
  } catch {
    return null;
  }
}

function parseSeen(text: string): SeenMap | null {
  try {
    const value: unknown = JSON.parse(text);
    if (typeof value !== "object" || value === null || Object.getPrototypeOf(value) !== Object.prototype) return null;
    const map: SeenMap = Object.create(null);
    for (const key of Object.keys(value)) {
      const entry = (value as Record<string, unknown>)[key];
      if (typeof entry === "string") map[key] = entry;
    }
    return map;
  } catch {
    return null;
  }
}

/**
 * The map as JSON text. Written out entry by entry: JSON.stringify of a large prototype-less object
 * takes several times as long, and the whole map is written on every task opened.
 */
export function seenText(map: SeenMap): string {
  const parts: string[] = [];
  for (const id in map) parts.push(`${JSON.stringify(id)}:${JSON.stringify(map[id])}`);
  return `{${parts.join(",")}}`;
}

// The map covers every task ever looked at, in every workspace, and would outgrow the web view's
// storage, which then refuses the whole write. Past the bound it is cut down to a smaller size, so
// that a write at the bound does not cut again every time; both sizes are far within the storage.
export const SEEN_MAX_ENTRIES = 5000;
export const SEEN_MAX_TEXT = 512 * 1024;
const SEEN_KEEP_ENTRIES = 4000;
const SEEN_KEEP_TEXT = 384 * 1024;

/**
 * The map within the bound: unchanged when it fits; else the entries of `held` (the tasks on
 * show) first, then the most recently updated ones. The entries dropped are of tasks long unchanged
 * and not on show; such a task counts as unseen again should it come back.
 */
export function boundSeen(map: SeenMap, held: ReadonlySet<string>, text = seenText(map)): SeenMap {
  const ids = Object.keys(map);
  if (ids.length <= SEEN_MAX_ENTRIES && text.length <= SEEN_MAX_TEXT) return map;
  ids.sort((a, b) => {
    const rank = Number(held.has(b)) - Number(held.has(a));
    return rank || textOrder(map[b], map[a]);
  });
  const out: SeenMap = Object.create(null);
  let kept = 0;
  let length = 2;
  for (const id of ids) {
    if (kept >= SEEN_KEEP_ENTRIES) break;
    const size = JSON.stringify(id).length + JSON.stringify(map[id]).length + 2;
    // An entry too long for what is left is skipped, not the end: shorter ones may still fit.
    if (length + size > SEEN_KEEP_TEXT) continue;
    out[id] = map[id];
    kept += 1;
    length += size;
  }
  return out;
}

/** Writes the map within the bound; the map written, which the caller goes on with. */
export function storeSeen(storage: Storage, map: SeenMap, held: ReadonlySet<string> = new Set()): SeenMap {
  let text = seenText(map);
  const bounded = boundSeen(map, held, text);
  if (bounded !== map) text = seenText(bounded);
  try {
    storage.setItem(SEEN_KEY, text);
    known = { text, map: bounded };
  } catch {
    // A refused storage only costs the marks.
  }
  return bounded;
}

function has(map: SeenMap, id: string): boolean {
  return Object.prototype.hasOwnProperty.call(map, id);
}

export function isUnseen(map: SeenMap, task: Pick<Task, "id" | "updated_at">): boolean {
  return !has(map, task.id) || map[task.id] < task.updated_at;
}

/** The map with the task marked seen, or the same map when it already was. */
export function markSeen(map: SeenMap, task: Pick<Task, "id" | "updated_at">): SeenMap {
  if (!isUnseen(map, task)) return map;
  // Copied key by key: Object.assign into a prototype-less object of thousands of keys is far slower.
  const next: SeenMap = Object.create(null);
  for (const id in map) next[id] = map[id];
  next[task.id] = task.updated_at;
  return next;
}

export function seenOf(tasks: Task[]): SeenMap {
  const map: SeenMap = Object.create(null);
  for (const t of tasks) map[t.id] = t.updated_at;
  return map;
}

export function admits(filter: Filter, status: Pick<Status, "category">): boolean {
  if (filter === "All") return true;
  return (status.category === "done") === (filter === "Done");
}

export const byPosition = (a: Status, b: Status) => a.position - b.position;

export interface Group {
  status: Status;
  tasks: Task[];
  more: boolean;
}

/** Admitted statuses by position, each with its tasks newest first (ties: higher id first). */
export function groupsOf(statuses: Status[], tasks: Task[], filter: Filter, cursors: Record<string, string | null>): Group[] {
  const byStatus = new Map<string, Task[]>();
  for (const t of tasks) {
    const list = byStatus.get(t.status?.id) ?? [];
    list.push(t);
    byStatus.set(t.status?.id, list);
  }
  return statuses
    .filter((s) => admits(filter, s))
    .sort(byPosition)
    .map((status) => ({
      status,
      tasks: (byStatus.get(status.id) ?? []).sort((a, b) => textOrder(b.updated_at, a.updated_at) || textOrder(b.id, a.id)),
      more: typeof cursors[status.id] === "string",
    }));
}

/** Tasks with every one of `incoming` replacing its namesake in place, new ones added. */
export function mergeTasks(tasks: Task[], incoming: Task[]): Task[] {
  const index = new Map(tasks.map((t, i) => [t.id, i]));
  const out = tasks.slice();
  for (const t of incoming) {
    const i = index.get(t.id);
    if (i === undefined) {
      index.set(t.id, out.length);
      out.push(t);
    } else {
      out[i] = t;
    }
  }
  return out;
}

export function workspaceLabel(w: Workspace): string {
  return `${w.name} (${w.key})${w.plan === "pro" ? " · Pro" : ""}`;
}

/** The workspace to show: the current one if listed, else the remembered one, else the first. */
export function chooseWorkspace(workspaces: Workspace[], current: string, last: string | null): string {
  const wanted = current !== "" ? current : last;
  if (workspaces.some((w) => w.id === wanted)) return wanted!;
  return workspaces[0]?.id ?? "";
}

export function usageLine(usage: Usage): { text: string; reached: boolean } {
  const { current, max } = usage.limits?.open_tasks ?? { current: 0, max: null };
  if (usage.plan === "pro" || max === null || max === undefined) {
    return { text: `${current} open task${current === 1 ? "" : "s"}`, reached: false };
  }
  const reached = usage.plan === "free" && current >= max;
  return { text: `${current} / ${max} open tasks${reached ? " · limit reached" : ""}`, reached };
}

export function emptyText(query: string, filter: Filter): string {
  if (query !== "") return "No tasks match your search.";
  if (filter === "Done") return "Nothing done yet.";
  return "No open tasks. Create one, or make one from an email.";
}

/** The message list's date form, of the task's ISO 8601 text. */
export function taskSeconds(updatedAt: string): number | null {
  const ms = Date.parse(updatedAt);
  return Number.isNaN(ms) ? null : Math.floor(ms / 1000);
}
