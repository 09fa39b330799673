import { afterEach, describe, expect, it, vi } from "vitest";
import type { TaskRef } from "../../src/tasks/api";
import { TaskRefCache, badgeDone, badgeLabel, badgeText, badgeTooltip, watchShownIds } from "../../src/mail/taskRefs";
import { deferred, settle } from "../support/fake_host";

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const ref = (key: string, category = "open", name = "Open"): TaskRef => ({
  id: key.toLowerCase(),
  key,
  subject: `About ${key}`,
  status: { name, color: "#888", category },
});
const ids = (n: number) => Array.from({ length: n }, (_, i) => `m${i}@x`);

describe("the task-reference cache", () => {
  it("looks 450 ids up as 200, 200 and 50 at once, then asks nothing for the same ids", async () => {
    const batches: string[][] = [];
    const cache = new TaskRefCache(async (batch) => {
      batches.push(batch);
      return { "m3@x": [ref("T-1")] };
    });
    const done = cache.request([...ids(450), "", "m0@x"]);
    expect(batches.map((b) => b.length)).toEqual([200, 200, 50]);
    await done;
    expect(cache.get("m3@x")).toEqual([ref("T-1")]);
    expect(cache.get("m4@x")).toEqual([]);
    await cache.request(ids(450));
    expect(batches).toHaveLength(3);
  });

  it("asks nothing for ids in flight, and again for a failed batch", async () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    const answers = [deferred<Record<string, TaskRef[]>>(), deferred<Record<string, TaskRef[]>>()];
    const lookup = vi.fn((_batch: string[]) => answers[lookup.mock.calls.length - 1].promise);
    const cache = new TaskRefCache(lookup);
    const first = cache.request(["a", "b"]);
    void cache.request(["a", "b"]);
    expect(lookup).toHaveBeenCalledTimes(1);
    answers[0].reject(new Error("down"));
    await first;
    expect(cache.get("a")).toBeUndefined();
    expect(console.error).toHaveBeenCalledWith("task badge lookup failed", expect.any(Error));
    void cache.request(["a"]);
    expect(lookup).toHaveBeenLastCalledWith(["a"]);
  });

  it("tells its listeners of answers and of clearing; refresh asks again", async () => {
    const lookup = vi.fn(async () => ({}));
    const cache = new TaskRefCache(lookup);
    const told = vi.fn();
    cache.subscribe(told);
    await cache.request(["a"]);
    expect(told).toHaveBeenCalledTimes(1);
    await cache.refresh(["a"]);
    expect(lookup).toHaveBeenCalledTimes(2);
    cache.clear();
    expect(told).toHaveBeenCalledTimes(3);
    expect(cache.get("a")).toBeUndefined();
  });

  it("drops an answer that was in flight when the cache was cleared", async () => {
    const answer = deferred<Record<string, TaskRef[]>>();
    const cache = new TaskRefCache(() => answer.promise);
    void cache.request(["a"]);
    cache.clear();
    answer.resolve({ a: [ref("OLD-1")] });
    await settle();
    expect(cache.get("a")).toBeUndefined();
  });

  it("requests the shown ids 150 ms after the last change", () => {
    vi.useFakeTimers();
    const lookup = vi.fn(async () => ({}));
    const watch = watchShownIds(new TaskRefCache(lookup));
    watch.show(["a"]);
    vi.advanceTimersByTime(100);
    watch.show(["b"]);
    vi.advanceTimersByTime(149);
    expect(lookup).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(lookup).toHaveBeenCalledExactlyOnceWith(["b"]);
  });
});

describe("the task badge", () => {
  it.each([
    ["one task", [ref("T-1")], "☑", "1 task", "T-1 · About T-1 (Open)", false],
    ["two tasks, one done", [ref("T-1", "done", "Done"), ref("T-2")], "☑2", "2 tasks", "T-1 · About T-1 (Done)\nT-2 · About T-2 (Open)", false],
    ["two tasks, both done", [ref("T-1", "done"), ref("T-2", "done")], "☑2", "2 tasks", "T-1 · About T-1 (Open)\nT-2 · About T-2 (Open)", true],
  ])("%s", (_, refs, text, label, tooltip, done) => {
    expect([badgeText(refs), badgeLabel(refs), badgeTooltip(refs), badgeDone(refs)]).toEqual([text, label, tooltip, done]);
  });
});
