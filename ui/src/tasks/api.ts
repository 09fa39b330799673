import { isCommandError, toCommandError, type CommandError } from "../host";
import { formatSize } from "../mail/format";
import type { Host } from "../state/runtime";

// The page's calls of the task server, all through the core's task-server commands.

export type Query = Record<string, string | number | boolean | null | undefined>;

function isRecord(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v);
}

/** An answer outside 200-299. */
export class HttpError extends Error {
  readonly status: number;
  readonly body: unknown;
  readonly code: unknown;

  constructor(status: number, body: unknown) {
    const error = isRecord(body) && isRecord(body.error) ? body.error : null;
    super(typeof error?.message === "string" ? error.message : `HTTP ${status}`);
    this.name = "HttpError";
    this.status = status;
    this.body = body;
    if (error) this.code = error.code;
  }
}

/** Null stays null; null, missing and empty values are dropped, the rest become strings. */
export function cleanQuery(query: Query | null | undefined): Record<string, string> | null {
  if (!query) return null;
  const out: Record<string, string> = {};
  for (const [key, value] of Object.entries(query)) {
    if (value === null || value === undefined || value === "") continue;
    out[key] = String(value);
  }
  return out;
}

interface ApiResponse {
  status: number;
  body: unknown;
}

/** 200-299 gives the body, anything else raises an HttpError. */
export function checked<T>(answer: ApiResponse): T {
  if (answer.status >= 200 && answer.status <= 299) return answer.body as T;
  throw new HttpError(answer.status, answer.body);
}

const piece = encodeURIComponent;

export interface TaskRef {
  id: string;
  key: string;
  subject: string;
  status: { name: string; color: string; category: string };
}

export type UploadSource =
  | { kind: "file"; path: string }
  | { kind: "email"; account: string; folder: string; uid: number; index: number };

let uploadCounter = 0;

/** The core's failure for a download whose bytes differ from the checksum the server announced. */
export const CORRUPTED_DOWNLOAD = "The download was corrupted (checksum mismatch). Try again.";

/** The task-server calls over one host; tests pass a fake one. */
export function tasksApi(host: Pick<Host, "invoke" | "listen">) {
  const call = async <T = unknown>(
    method: string,
    path: string,
    options: { query?: Query | null; body?: unknown } = {},
  ): Promise<T> => {
    const answer = await host.invoke<ApiResponse>("tasks_api", {
      method,
      path,
      query: cleanQuery(options.query),
      body: options.body ?? null,
    });
    return checked<T>(answer);
  };
  return {
    call,
    me: () => call("GET", "/api/v1/me"),
    statuses: async (workspace: string) =>
      (await call<{ statuses: unknown[] }>("GET", `/api/v1/workspaces/${piece(workspace)}/statuses`)).statuses,
    usage: (workspace: string) => call("GET", `/api/v1/workspaces/${piece(workspace)}/usage`),
    listTasks: (workspace: string, query: { status?: string | null; q?: string | null; limit?: number | null; cursor?: string | null }) =>
      call("GET", `/api/v1/workspaces/${piece(workspace)}/tasks`, { query }),
    createTask: (workspace: string, task: unknown) =>
      call("POST", `/api/v1/workspaces/${piece(workspace)}/tasks`, { body: task }),
    task: (id: string) => call("GET", `/api/v1/tasks/${piece(id)}`),
    changeTask: (id: string, body: unknown) => call("PATCH", `/api/v1/tasks/${piece(id)}`, { body }),
    deleteTask: async (id: string): Promise<void> => {
      await call("DELETE", `/api/v1/tasks/${piece(id)}`);
    },
    /** Message-ID → its tasks; ids without tasks may be missing from the answer. */
    tasksOfMessages: async (messageIds: string[]): Promise<Record<string, TaskRef[]>> => {
      const body = await call<unknown>("POST", "/api/v1/tasks/lookup-by-message-ids", {
        body: { message_ids: messageIds },
      });
      // The map may come wrapped in "results".
      const map = isRecord(body) && isRecord(body.results) ? body.results : body;
      return isRecord(map) ? (map as Record<string, TaskRef[]>) : {};
    },
    deleteAttachment: async (id: string): Promise<void> => {
      await call("DELETE", `/api/v1/attachments/${piece(id)}`);
    },
    /** A null token tries the stored one. */
    testConnection: async (serverUrl: string, token: string | null) =>
      checked(await host.invoke<ApiResponse>("tasks_test_connection", { serverUrl, token })),

    /** Uploads one file to a task; progress events of this upload only reach `onProgress`. */
    async upload(taskId: string, source: UploadSource, onProgress?: (sent: number, total: number) => void) {
      uploadCounter += 1;
      const progressId = `upload-${Date.now()}-${uploadCounter}`;
      const stop = onProgress
        ? host.listen<{ id: string; sent: number; total: number }>("tasks-upload-progress", (p) => {
            if (p?.id === progressId) onProgress(p.sent, p.total);
          })
        : null;
      try {
        return checked(await host.invoke<ApiResponse>("tasks_upload_attachment", { taskId, source, progressId }));
      } finally {
        stop?.();
      }
    },

    /** Opens or saves a task attachment; the saved path, or null when the dialog was cancelled. */
    async download(attachment: { id: string; file_name: string }, save: boolean): Promise<string | null> {
      let answer: ApiResponse;
      try {
        answer = await host.invoke<ApiResponse>("tasks_download_attachment", {
          attachmentId: attachment.id,
          fileName: attachment.file_name,
          save,
        });
      } catch (e) {
        // The core counts a corrupted download as a network failure, which would read as an
        // unreachable server; its own text says what went wrong and that trying again helps.
        if (isCommandError(e) && e.kind === "network" && e.message === CORRUPTED_DOWNLOAD) throw new Error(e.message);
        throw e;
      }
      return checked<{ path: string | null } | null>(answer)?.path ?? null;
    },
  };
}

export type TasksApi = ReturnType<typeof tasksApi>;

export type TaskErrorAction = "connect" | "settings" | "reload" | null;

export interface TaskErrorMessage {
  text: string;
  action: TaskErrorAction;
}

function planWord(plan: string | null | undefined): string {
  if (plan === "free") return "the Free limit";
  if (plan === "pro") return "the Pro limit";
  return "its plan's limit";
}

const size = (v: unknown) => formatSize(typeof v === "number" ? v : 0);

/** The text of a 402 answer, from its "error" object. */
export function planLimitText(body: unknown, plan: string | null | undefined): string {
  const error = isRecord(body) && isRecord(body.error) ? body.error : null;
  if (!error) return "A plan limit was reached.";
  switch (error.limit) {
    case "open_tasks":
      return `This workspace has reached ${planWord(plan)} of ${error.max} open tasks. Close (move to Done) or delete a task first.`;
    case "storage_bytes":
      return `This workspace's file storage is full (${size(error.current)} of ${size(error.max)} used).`;
    case "download_bytes":
      return `This workspace has used its downloads for this month (${size(error.max)}).`;
    case "members":
      return `This workspace has reached ${planWord(plan)} of ${error.max} members.`;
    case "free_workspaces":
      return `You already own the maximum of ${error.max} Free workspaces.`;
    default:
      return typeof error.message === "string" ? error.message : "A plan limit was reached.";
  }
}

function httpMessage(e: HttpError, plan: string | null | undefined): TaskErrorMessage {
  const s = e.status;
  if (s === 401) return { text: "Tasks token is invalid or revoked.", action: "settings" };
  if (s === 402) return { text: planLimitText(e.body, plan), action: null };
  if (s === 404) return { text: "Not found. It may have been deleted, or you're no longer a member.", action: null };
  if (s === 409 && e.code === "version_conflict") return { text: "Changed on another device.", action: "reload" };
  if (s === 413) {
    const base = "This file is too large for the workspace's plan.";
    return { text: e.message.startsWith("HTTP ") ? base : `${base} (${e.message})`, action: null };
  }
  if (s === 429) return { text: "Too many requests to the Tasks server. Try again in a moment.", action: null };
  if (s >= 500) return { text: `The Tasks server had a problem (HTTP ${s}). Try again later.`, action: null };
  return { text: e.message, action: null };
}

function commandMessage(e: CommandError): TaskErrorMessage {
  switch (e.kind) {
    case "needs_setup":
      return { text: "Connect Tasks to use this.", action: "connect" };
    case "network":
      return { text: "Tasks server unreachable. Check your connection and the server URL.", action: null };
    case "keyring":
      return { text: `Couldn't read the Tasks token from the keyring: ${e.message}`, action: null };
    default:
      return { text: e.message, action: null };
  }
}

/** What a task screen shows for any failure, given the current workspace's plan. */
export function taskErrorMessage(failure: unknown, plan: string | null = null): TaskErrorMessage {
  if (failure instanceof HttpError) return httpMessage(failure, plan);
  if (isCommandError(failure) || (isRecord(failure) && "kind" in failure)) return commandMessage(toCommandError(failure));
  if (failure instanceof Error) return { text: failure.message, action: null };
  return { text: String(failure), action: null };
}
