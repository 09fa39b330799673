import type { Host } from "../state/runtime";
import { tasksApi, type TaskRef } from "../tasks/api";

// The page-wide cache of the tasks made from e-mails, keyed by Message-ID (normal form). Each id is
// looked up once while the page lives, unless the cache is cleared or the id refreshed.

export const BATCH_SIZE = 200;
export const LOOKUP_DELAY_MS = 150;

export type Lookup = (ids: string[]) => Promise<Record<string, TaskRef[]>>;

export class TaskRefCache {
  private known = new Map<string, TaskRef[]>();
  private pending = new Set<string>();
  private listeners = new Set<() => void>();
  /** Bumped by clear(), so a batch that was in flight then does not refill the cache. */
  private generation = 0;
  /** Raised whenever the listeners are told, so views can tell one state from the next. */
  version = 0;

  constructor(private readonly lookup: Lookup) {}

  get(id: string): TaskRef[] | undefined {
    return this.known.get(id);
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  /** Looks up the ids neither known nor in flight, in batches of 200 sent at once. */
  request(ids: Iterable<string>): Promise<void> {
    const fresh: string[] = [];
    for (const id of new Set(ids)) {
      if (id !== "" && !this.known.has(id) && !this.pending.has(id)) fresh.push(id);
    }
    if (fresh.length === 0) return Promise.resolve();
    for (const id of fresh) this.pending.add(id);
    const batches: Promise<void>[] = [];
    for (let i = 0; i < fresh.length; i += BATCH_SIZE) batches.push(this.lookUp(fresh.slice(i, i + BATCH_SIZE)));
    return Promise.all(batches).then(() => undefined);
  }

  refresh(ids: string[]): Promise<void> {
    for (const id of ids) this.known.delete(id);
    return this.request(ids);
  }

  clear(): void {
    this.generation += 1;
    this.known.clear();
    this.pending.clear();
    this.tell();
  }

  private async lookUp(batch: string[]): Promise<void> {
    const generation = this.generation;
    try {
      const answer = await this.lookup(batch);
      if (generation !== this.generation) return;
      for (const id of batch) {
        const refs = answer[id];
        this.known.set(id, Array.isArray(refs) ? refs : []);
      }
      this.tell();
    } catch (e) {
      console.error("task badge lookup failed", e);
    } finally {
      if (generation === this.generation) for (const id of batch) this.pending.delete(id);
    }
  }

  private tell(): void {
    this.version += 1;
    for (const l of Array.from(this.listeners)) l();
  }
}

/** Requests the shown ids 150 ms after they change; a newer change cancels the wait. */
export function watchShownIds(cache: TaskRefCache, delayMs = LOOKUP_DELAY_MS) {
  let timer: ReturnType<typeof setTimeout> | undefined;
  return {
    show(ids: string[]) {
      clearTimeout(timer);
      timer = setTimeout(() => void cache.request(ids), delayMs);
    },
    stop() {
      clearTimeout(timer);
    },
  };
}

export function badgeLabel(refs: TaskRef[]): string {
  return refs.length === 1 ? "1 task" : `${refs.length} tasks`;
}

export function badgeText(refs: TaskRef[]): string {
  return refs.length >= 2 ? `☑${refs.length}` : "☑";
}

export function badgeTooltip(refs: TaskRef[]): string {
  return refs.map((r) => `${r.key} · ${r.subject} (${r.status.name})`).join("\n");
}

export function badgeDone(refs: TaskRef[]): boolean {
  return refs.length > 0 && refs.every((r) => r.status.category === "done");
}

const caches = new WeakMap<object, TaskRefCache>();

/** The one cache of a page, looked up through its task-server calls. */
export function taskRefsOf(rt: { host: Pick<Host, "invoke" | "listen"> }): TaskRefCache {
  let cache = caches.get(rt);
  if (!cache) {
    const api = tasksApi(rt.host);
    cache = new TaskRefCache((ids) => api.tasksOfMessages(ids));
    caches.set(rt, cache);
  }
  return cache;
}
