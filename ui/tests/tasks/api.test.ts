import { describe, expect, it } from "vitest";
import { CORRUPTED_DOWNLOAD, HttpError, cleanQuery, taskErrorMessage, tasksApi } from "../../src/tasks/api";
import { fakeHost } from "../support/fake_host";

function api(answer: unknown) {
  const f = fakeHost({ tasks_api: answer, tasks_test_connection: answer, tasks_download_attachment: answer });
  return { f, api: tasksApi(f.host) };
}

describe("the task-server call", () => {
  it.each([
    ["no query", undefined, null],
    ["limit 50 as text, empty q dropped", { limit: 50, q: "", status: null, cursor: undefined }, { limit: "50" }],
    ["all dropped", { q: "", cursor: null }, {}],
    ["kept values as text", { status: "s1", q: "x" }, { status: "s1", q: "x" }],
  ])("cleans the query: %s", (_, query, sent) => expect(cleanQuery(query)).toEqual(sent));

  it("sends the request, ids percent-encoded, a missing body as null", async () => {
    const { f, api: a } = api({ status: 200, body: { id: "t" } });
    await a.task("a/b c");
    await a.listTasks("w1", { q: "", limit: 50 });
    await a.changeTask("t1", { subject: "s", version: 2 });
    expect(f.calls.map((c) => c.args)).toEqual([
      { method: "GET", path: "/api/v1/tasks/a%2Fb%20c", query: null, body: null },
      { method: "GET", path: "/api/v1/workspaces/w1/tasks", query: { limit: "50" }, body: null },
      { method: "PATCH", path: "/api/v1/tasks/t1", query: null, body: { subject: "s", version: 2 } },
    ]);
  });

  it.each([
    [200, { a: 1 }, { a: 1 }],
    [204, null, null],
  ])("status %i gives the body", async (status, body, result) => {
    expect(await api({ status, body }).api.call("GET", "/api/v1/me")).toEqual(result);
  });

  it.each([
    [301, null, "HTTP 301", undefined],
    [404, { error: { message: "gone", code: "not_found" } }, "gone", "not_found"],
    [409, { detail: "x" }, "HTTP 409", undefined],
  ])("status %i raises an HTTP error", async (status, body, message, code) => {
    const failure = await api({ status, body }).api.call("GET", "/api/v1/me").catch((e: unknown) => e);
    expect(failure).toBeInstanceOf(HttpError);
    expect(failure).toMatchObject({ status, body, message, code });
  });

  it("checks the connection test and the download like a call", async () => {
    await expect(api({ status: 401, body: null }).api.testConnection("https://t", "x")).rejects.toMatchObject({ status: 401 });
    expect(await api({ status: 200, body: { path: "/tmp/f" } }).api.download({ id: "a", file_name: "f" }, true)).toBe("/tmp/f");
    expect(await api({ status: 200, body: { path: null } }).api.download({ id: "a", file_name: "f" }, true)).toBeNull();
  });

  it.each([
    ["a corrupted download names the checksum", { kind: "network", message: CORRUPTED_DOWNLOAD }, CORRUPTED_DOWNLOAD],
    ["a transport failure is an unreachable server", { kind: "network", message: "Connection refused" }, "Tasks server unreachable. Check your connection and the server URL."],
    ["the checksum text of another kind stays as it is", { kind: "other", message: CORRUPTED_DOWNLOAD }, CORRUPTED_DOWNLOAD],
    ["a refused extension", { kind: "other", message: '"a.sh" could run code' }, '"a.sh" could run code'],
  ])("a failed download: %s", async (_, failure, text) => {
    const fail = () => Promise.reject(failure);
    const failed = await api(fail).api.download({ id: "a", file_name: "f" }, false).catch((e: unknown) => e);
    expect(taskErrorMessage(failed).text).toBe(text);
  });

  it("passes only its own upload's progress and ends the subscription", async () => {
    const f = fakeHost();
    let stopped = 0;
    const listeners: ((p: unknown) => void)[] = [];
    f.host.listen = (_event, cb) => {
      listeners.push(cb as (p: unknown) => void);
      return () => void (stopped += 1);
    };
    f.table.tasks_upload_attachment = (args: Record<string, unknown>) => {
      for (const l of listeners) {
        l({ id: "other", sent: 9, total: 9 });
        l({ id: args.progressId, sent: 5, total: 10 });
      }
      return { status: 201, body: { id: "att" } };
    };
    const seen: [number, number][] = [];
    const body = await tasksApi(f.host).upload("t1", { kind: "file", path: "/f" }, (s, t) => seen.push([s, t]));
    expect(body).toEqual({ id: "att" });
    expect(seen).toEqual([[5, 10]]);
    expect(stopped).toBe(1);
    expect(f.calls[0].args).toMatchObject({ taskId: "t1", source: { kind: "file", path: "/f" } });
    expect(String(f.calls[0].args.progressId)).toMatch(/^upload-\d+-\d+$/);
  });
});

describe("the task error message", () => {
  const http = (status: number, body: unknown = null) => new HttpError(status, body);
  const cmd = (kind: string, message = "m") => ({ kind, message });
  it.each([
    ["needs_setup", cmd("needs_setup"), "Connect Tasks to use this.", "connect"],
    ["network", cmd("network"), "Tasks server unreachable. Check your connection and the server URL.", null],
    ["keyring", cmd("keyring", "locked"), "Couldn't read the Tasks token from the keyring: locked", null],
    ["other kind", cmd("other", "boom"), "boom", null],
    ["401", http(401), "Tasks token is invalid or revoked.", "settings"],
    ["404", http(404), "Not found. It may have been deleted, or you're no longer a member.", null],
    ["409 conflict", http(409, { error: { code: "version_conflict", message: "v" } }), "Changed on another device.", "reload"],
    ["409 without error", http(409, {}), "HTTP 409", null],
    ["413 with message", http(413, { error: { message: "max 10 MB" } }), "This file is too large for the workspace's plan. (max 10 MB)", null],
    ["413 without", http(413), "This file is too large for the workspace's plan.", null],
    ["429", http(429), "Too many requests to the Tasks server. Try again in a moment.", null],
    ["503", http(503), "The Tasks server had a problem (HTTP 503). Try again later.", null],
    ["418", http(418, { error: { message: "teapot" } }), "teapot", null],
    ["plain error", new Error("bad"), "bad", null],
    ["text", "refused", "refused", null],
  ])("%s", (_, failure, text, action) => expect(taskErrorMessage(failure)).toEqual({ text, action }));

  const limit = (error: object) => http(402, { error });
  it.each([
    ["open tasks, free", limit({ limit: "open_tasks", max: 50 }), "free",
      "This workspace has reached the Free limit of 50 open tasks. Close (move to Done) or delete a task first."],
    ["open tasks, pro", limit({ limit: "open_tasks", max: 500 }), "pro",
      "This workspace has reached the Pro limit of 500 open tasks. Close (move to Done) or delete a task first."],
    ["open tasks, other plan", limit({ limit: "open_tasks", max: 5 }), "team",
      "This workspace has reached its plan's limit of 5 open tasks. Close (move to Done) or delete a task first."],
    ["storage", limit({ limit: "storage_bytes", current: 1572864, max: 1048576 * 2 }), "free",
      "This workspace's file storage is full (1.5 MB of 2.0 MB used)."],
    ["storage, missing sizes", limit({ limit: "storage_bytes" }), "free", "This workspace's file storage is full (0 B of 0 B used)."],
    ["downloads", limit({ limit: "download_bytes", max: 1536 }), null, "This workspace has used its downloads for this month (2 KB)."],
    ["members", limit({ limit: "members", max: 3 }), "free", "This workspace has reached the Free limit of 3 members."],
    ["free workspaces", limit({ limit: "free_workspaces", max: 2 }), "free", "You already own the maximum of 2 Free workspaces."],
    ["other limit with message", limit({ limit: "seats", message: "No seats." }), "free", "No seats."],
    ["other limit without", limit({ limit: "seats" }), "free", "A plan limit was reached."],
    ["no error object", http(402, { x: 1 }), "free", "A plan limit was reached."],
  ])("402 %s", (_, failure, plan, text) => expect(taskErrorMessage(failure, plan)).toEqual({ text, action: null }));
});
