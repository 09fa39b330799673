import { describe, expect, it } from "vitest";
import {
  SEEN_KEY,
  SEEN_MAX_ENTRIES,
  SEEN_MAX_TEXT,
  boundSeen,
  chooseWorkspace,
  groupsOf,
  isUnseen,
  markSeen,
  mergeTasks,
  readSeen,
  storeSeen,
  usageLine,
  type Status,
  type Task,
} from "../../src/tasks/view";

const memory = (text: string | null) => ({ getItem: (k: string) => (k === SEEN_KEY ? text : null), setItem: () => undefined });
const throwing = {
  getItem: () => {
    throw new Error("denied");
  },
  setItem: () => {
    throw new Error("full");
  },
};

describe("the seen map", () => {
  it.each([
    ["absent", null, null],
    ["not JSON", "{", null],
    ["null", "null", null],
    ["an array", "[]", null],
    ["a string", '"x"', null],
    ["a non-string entry", '{"a": 5, "b": "2024"}', { b: "2024" }],
  ])("%s reads as %j", (_, text, map) => {
    const read = readSeen(memory(text));
    expect(read === null ? null : { ...read }).toEqual(map);
  });

  it("takes a __proto__ entry as a plain id, not a prototype", () => {
    const map = readSeen(memory('{"__proto__": "2024-01-01"}'))!;
    expect(Object.keys(map)).toEqual(["__proto__"]);
    expect(isUnseen(map, { id: "__proto__", updated_at: "2024-01-01" })).toBe(false);
    expect(isUnseen(map, { id: "toString", updated_at: "2024" })).toBe(true);
    const next = markSeen(map, { id: "constructor", updated_at: "2025" });
    expect(Object.keys(next).sort()).toEqual(["__proto__", "constructor"]);
  });

  it("stores text that reads back as the same map, as JSON.stringify writes it", () => {
    let stored = "";
    const map = readSeen(memory(JSON.stringify({ "10": "a", 'q"uo\\te': "x", "2": "b", "nul\u0000": 'é"\n' })))!;
    const next = markSeen(markSeen(map, { id: "__proto__", updated_at: "2025" }), { id: "constructor", updated_at: "2026" });
    storeSeen({ getItem: () => null, setItem: (_, text) => void (stored = text) }, next);
    expect(stored).toBe(JSON.stringify({ ...next }));
    expect({ ...readSeen(memory(stored)) }).toEqual({ ...next });
  });

  it("reads again whatever another writer left, after its own write", () => {
    const store = { text: null as string | null, getItem: () => store.text, setItem: (_: string, t: string) => void (store.text = t) };
    storeSeen(store, markSeen(Object.create(null), { id: "a", updated_at: "1" }));
    expect({ ...readSeen(store) }).toEqual({ a: "1" });
    for (const [text, map] of [['{"b": "2"}', { b: "2" }], ["{", null], ['{"a": "1"}', { a: "1" }]] as const) {
      store.text = text;
      const read = readSeen(store);
      expect(read === null ? null : { ...read }).toEqual(map);
    }
  });

  it("ignores a throwing storage", () => {
    expect(readSeen(throwing)).toBeNull();
    expect(() => storeSeen(throwing, {})).not.toThrow();
  });

  describe("kept within a bound", () => {
    // A storage that refuses, as the web view's does, a write beyond its quota (here 1 MiB of text).
    const quota = () => {
      const store = {
        text: null as string | null,
        getItem: () => store.text,
        setItem: (_: string, t: string) => {
          if (t.length > 1024 * 1024) throw new DOMException("full", "QuotaExceededError");
          store.text = t;
        },
      };
      return store;
    };
    const day = (i: number) => new Date(Date.UTC(2020, 0, 1) + i * 3_600_000).toISOString();
    const mapOf = (n: number, id = (i: number) => `t${i}`) => {
      const map: Record<string, string> = Object.create(null);
      for (let i = 0; i < n; i++) map[id(i)] = day(i);
      return map;
    };

    it("leaves a map within the bound as it is", () => {
      const map = mapOf(SEEN_MAX_ENTRIES);
      expect(boundSeen(map, new Set())).toBe(map);
    });

    it.each([
      ["too many entries", (i: number) => `t${i}`],
      ["entries too long for the storage", (i: number) => `${"x".repeat(200)}-${i}`],
    ])("with %s, the write still lands: shown tasks and the newest stay, the longest unchanged go", (_, id) => {
      const store = quota();
      const map = mapOf(SEEN_MAX_ENTRIES * 4, id);
      const next = markSeen(map, { id: "opened", updated_at: "2030-01-01T00:00:00.000Z" });
      const written = storeSeen(store, next, new Set([id(0), "opened"]));
      expect(store.text).not.toBeNull();
      expect(store.text!.length).toBeLessThanOrEqual(SEEN_MAX_TEXT);
      const read = readSeen(store)!;
      expect({ ...read }).toEqual({ ...written });
      const kept = Object.keys(read).length;
      expect(kept).toBeLessThan(SEEN_MAX_ENTRIES);
      expect(read.opened).toBe("2030-01-01T00:00:00.000Z");
      expect(read[id(0)]).toBe(day(0));
      expect(read[id(SEEN_MAX_ENTRIES * 4 - 1)]).toBeDefined();
      expect(read[id(1)]).toBeUndefined();
      // The newest entries are the ones kept: none older than any dropped.
      const dropped = Object.keys(next).filter((k) => !(k in read));
      const oldestKept = Object.keys(read).filter((k) => k !== id(0)).map((k) => read[k]).sort()[0];
      expect(dropped.every((k) => next[k] < oldestKept)).toBe(true);
    });
  });

  it("counts an older entry as unseen and keeps the map when nothing changes", () => {
    const map = { t1: "2024-05-01T10:00:00.000Z" };
    expect(isUnseen(map, { id: "t1", updated_at: "2024-05-01T10:00:00.001Z" })).toBe(true);
    expect(markSeen(map, { id: "t1", updated_at: "2024-05-01T10:00:00.000Z" })).toBe(map);
  });
});

const status = (id: string, position: number, category = "open"): Status => ({ id, name: id, color: "#000", position, category });
const task = (id: string, s: Status, updated_at: string): Task => ({ id, key: id, subject: id, status: s, updated_at, workspace_id: "w" });

describe("view logic", () => {
  const open = status("open", 2);
  const doing = status("doing", 1);
  const done = status("done", 3, "done");
  const tasks = [task("a", open, "2024-01-02"), task("b", open, "2024-01-03"), task("c", open, "2024-01-02"), task("d", done, "2024-01-01")];

  it("groups by position, newest first, ties by id descending; filters admit by category", () => {
    const groups = groupsOf([open, done, doing], tasks, "Open", { open: "next", doing: null });
    expect(groups.map((g) => [g.status.id, g.tasks.map((t) => t.id), g.more])).toEqual([
      ["doing", [], false],
      ["open", ["b", "c", "a"], true],
    ]);
    expect(groupsOf([open, done, doing], tasks, "Done", {}).map((g) => g.status.id)).toEqual(["done"]);
    expect(groupsOf([open, done, doing], tasks, "All", {}).map((g) => g.status.id)).toEqual(["doing", "open", "done"]);
  });

  it("merges in place and appends new tasks", () => {
    const changed = task("a", done, "2024-02-01");
    expect(mergeTasks(tasks, [changed, task("e", open, "x")]).map((t) => [t.id, t.status.id])).toEqual([
      ["a", "done"],
      ["b", "open"],
      ["c", "open"],
      ["d", "done"],
      ["e", "open"],
    ]);
  });

  it.each([
    [{ plan: "pro", limits: { open_tasks: { current: 12, max: 10 } } }, "12 open tasks", false],
    [{ plan: "free", limits: { open_tasks: { current: 1, max: null } } }, "1 open task", false],
    [{ plan: "free", limits: { open_tasks: { current: 10, max: 10 } } }, "10 / 10 open tasks · limit reached", true],
    [{ plan: "free", limits: { open_tasks: { current: 9, max: 10 } } }, "9 / 10 open tasks", false],
    [{ plan: "team", limits: { open_tasks: { current: 10, max: 10 } } }, "10 / 10 open tasks", false],
  ])("usage %j reads %j", (usage, text, reached) => expect(usageLine(usage)).toEqual({ text, reached }));

  it.each([
    ["w2", "w1", "w2"],
    ["", "w2", "w2"],
    ["", "gone", "w1"],
    ["gone", null, "w1"],
  ])("current %j, last %j → %j", (current, last, chosen) =>
    expect(chooseWorkspace([{ id: "w1" }, { id: "w2" }] as never, current, last)).toBe(chosen),
  );
  it("no workspaces → empty", () => expect(chooseWorkspace([], "", "w1")).toBe(""));
});
