import { useEffect, useId, useMemo, useRef, useState, type KeyboardEvent } from "react";
import { formatSize } from "../mail/format";
import { usePage } from "../shell/context";
import { Confirmation } from "../shell/Confirmation";
import { reportFirstInvalid, useBlanksAsMissing } from "../shell/required";
import { openByMessageId, showToast } from "../state/page";
import { requestTasksSettings } from "../state/requests";
import { taskErrorMessage, tasksApi, type TaskErrorMessage, type TasksApi } from "./api";
import { Markdown } from "./Markdown";
import { cssColor } from "./statusColor";
import type { FileInfo } from "../state/types";
import { byPosition, type Status, type Task } from "./view";

export interface TaskAttachment {
  id: string;
  file_name: string;
  content_type: string;
  size: number;
  created_at: string;
}

interface Source {
  message_id: string;
  from: string;
  subject: string;
  date: string | null;
}

export interface UploadRow {
  name: string;
  sent: number;
  total: number;
  done: boolean;
  error: string | null;
}

export const SUBJECT_MAX = 300;

const dateTime = (iso: string) => new Date(iso).toLocaleString();
const dateOnly = (iso: string) => new Date(iso).toLocaleDateString();

export function percentOf(row: Pick<UploadRow, "sent" | "total" | "done">): number {
  if (row.total > 0) return Math.round((row.sent / row.total) * 100);
  return row.done ? 100 : 0;
}

const isCtrlEnter = (e: KeyboardEvent) => e.key === "Enter" && (e.ctrlKey || e.metaKey);

/** Uploads files one after the other into rows; the task is fetched once at the end. */
export async function uploadFiles(
  api: TasksApi,
  taskId: string,
  files: FileInfo[],
  plan: string | null,
  setRows: (update: (rows: Map<string, UploadRow>) => Map<string, UploadRow>) => void,
): Promise<Task> {
  for (const file of files) {
    const key = `${file.path}-${Date.now()}`;
    const put = (change: Partial<UploadRow>) =>
      setRows((rows) => {
        const row = rows.get(key);
        if (!row) return rows;
        // Only a running row moves; a late event after the end changes nothing.
        if (!("error" in change) && (row.done || row.error !== null)) return rows;
        const next = new Map(rows);
        next.set(key, { ...row, ...change });
        return next;
      });
    setRows((rows) => new Map(rows).set(key, { name: file.name, sent: 0, total: file.size, done: false, error: null }));
    try {
      await api.upload(taskId, { kind: "file", path: file.path }, (sent, total) => put({ sent, total }));
      setRows((rows) => {
        const next = new Map(rows);
        next.delete(key);
        return next;
      });
    } catch (e) {
      put({ error: taskErrorMessage(e, plan).text });
    }
  }
  return (await api.task(taskId)) as Task;
}

interface DetailProps {
  task: Task;
  plan: string | null;
  statuses: Status[];
  acceptDrops: boolean;
  onChanged(task: Task): void;
  onDeleted(id: string): void;
}

/** One task: status, subject, description and attachments; rebuilt for every task shown. */
export function TaskDetail({ task, plan, statuses, acceptDrops, onChanged, onDeleted }: DetailProps) {
  const { rt } = usePage();
  const api = useMemo(() => tasksApi(rt.host), [rt]);
  const [subject, setSubject] = useState(task.subject);
  const [editing, setEditing] = useState(false);
  const [draft, setDraft] = useState(String(task.body ?? ""));
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<TaskErrorMessage | null>(null);
  const [uploads, setUploads] = useState(new Map<string, UploadRow>());
  const [dragging, setDragging] = useState(false);
  const [target, setTarget] = useState<{ kind: "task" } | { kind: "attachment"; attachment: TaskAttachment } | null>(null);

  // The latest copy, so that queued changes carry its version.
  const latest = useRef(task);
  if (task.updated_at >= latest.current.updated_at) latest.current = task;
  const queue = useRef<Promise<unknown>>(Promise.resolve());
  const running = useRef(0);

  useEffect(() => setSubject(task.subject), [task.subject]);
  const body = String(task.body ?? "");
  useEffect(() => {
    if (!editing) setDraft(body);
  }, [body, editing]);

  const failed = (e: unknown) => setError(taskErrorMessage(e, plan));
  const accept = (t: Task) => {
    if (t.updated_at >= latest.current.updated_at) latest.current = t;
    onChanged(t);
  };

  /** One change at a time, each with the version of the latest copy. */
  const change = (field: "status_id" | "subject" | "body", value: string): Promise<boolean> => {
    running.current += 1;
    setSaving(true);
    setError(null);
    const run = queue.current.then(async () => {
      try {
        const t = (await api.changeTask(task.id, { [field]: value, version: latest.current.version })) as Task;
        accept(t);
        return true;
      } catch (e) {
        failed(e);
        return false;
      } finally {
        running.current -= 1;
        if (running.current === 0) setSaving(false);
      }
    });
    queue.current = run;
    return run;
  };

  const reload = async () => {
    setError(null);
    try {
      const t = (await api.task(task.id)) as Task;
      setEditing(false);
      latest.current = t;
      onChanged(t);
    } catch (e) {
      failed(e);
    }
  };

  const escaped = useRef(false);
  const leaveSubject = () => {
    if (escaped.current) {
      escaped.current = false;
      return;
    }
    const trimmed = subject.trim();
    if (trimmed === "") setSubject(latest.current.subject);
    else if (trimmed !== latest.current.subject) void change("subject", trimmed);
  };

  const saveBody = async () => {
    if (await change("body", draft)) setEditing(false);
  };

  const upload = async (files: FileInfo[]) => {
    try {
      accept(await uploadFiles(api, task.id, files, plan, setUploads));
    } catch (e) {
      failed(e);
    }
  };

  const addFiles = async () => {
    try {
      const files = await rt.host.invoke<FileInfo[]>("pick_files");
      if (files && files.length > 0) await upload(files);
    } catch (e) {
      failed(e);
    }
  };

  useEffect(() => {
    if (!acceptDrops || !rt.host.onFileDrag) return;
    return rt.host.onFileDrag((event) => {
      if (event.type === "enter" || event.type === "over") setDragging(true);
      else setDragging(false);
      if (event.type !== "drop") return;
      rt.host.invoke<FileInfo[]>("describe_files", { paths: event.paths }).then(
        (files) => upload(files ?? []),
        failed,
      );
    });
  }, [acceptDrops, rt, task.id]);

  const download = async (a: TaskAttachment, save: boolean) => {
    setError(null);
    try {
      const path = await api.download(a, save);
      if (save && path) showToast(rt, `Saved to ${path}`);
    } catch (e) {
      failed(e);
    }
  };

  const confirmDelete = async () => {
    const t = target;
    setTarget(null);
    try {
      if (t?.kind === "task") {
        await api.deleteTask(task.id);
        onDeleted(task.id);
        showToast(rt, `Deleted ${task.key}`);
      } else if (t?.kind === "attachment") {
        await api.deleteAttachment(t.attachment.id);
        accept((await api.task(task.id)) as Task);
      }
    } catch (e) {
      failed(e);
    }
  };

  const sorted = useMemo(() => statuses.slice().sort(byPosition), [statuses]);
  const attachments = (Array.isArray(task.attachments) ? task.attachments : []) as TaskAttachment[];
  const source = (task.source ?? null) as Source | null;
  const creator = (task.created_by as { display_name?: string } | undefined)?.display_name ?? "";
  const created = String(task.created_at ?? "");

  return (
    <div className={dragging ? "task-detail dragging" : "task-detail"}>
      {dragging && <div className="drop-overlay">Drop files to attach to {task.key}</div>}
      <div className="task-header">
        <span className="task-key">{task.key}</span>
        <select
          aria-label="Status"
          value={task.status?.id}
          disabled={saving}
          style={{ borderColor: cssColor(task.status?.color) }}
          onChange={(e) => void change("status_id", e.target.value)}
        >
          {sorted.map((s) => (
            <option key={s.id} value={s.id}>
              {s.name}
            </option>
          ))}
        </select>
        <button type="button" className="ghost danger" onClick={() => setTarget({ kind: "task" })}>
          Delete
        </button>
      </div>
      <input
        className="task-subject"
        aria-label="Subject"
        maxLength={SUBJECT_MAX}
        value={subject}
        onChange={(e) => setSubject(e.target.value)}
        onBlur={leaveSubject}
        onKeyDown={(e) => {
          if (e.key === "Enter") e.currentTarget.blur();
          if (e.key === "Escape") {
            // Leaving the field then sends nothing.
            escaped.current = true;
            setSubject(latest.current.subject);
            e.currentTarget.blur();
          }
        }}
      />
      <p className="muted">
        {`Created by ${creator} · ${created ? dateTime(created) : ""}`}
        {task.updated_at !== created ? ` · updated ${dateTime(task.updated_at)}` : ""}
      </p>
      {source && (
        <p className="task-source" title={source.message_id}>
          {`✉ From ${source.from || "(unknown)"} · ${source.subject || "(no subject)"}${source.date ? ` · ${dateOnly(source.date)}` : ""}`}
          <button type="button" className="ghost" onClick={() => void openByMessageId(rt, source.message_id)}>
            Open email
          </button>
        </p>
      )}
      {error && (
        <div className="callout error" role="alert">
          {error.text}
          {error.action === "reload" && (
            <button type="button" className="ghost" onClick={() => void reload()}>
              Reload
            </button>
          )}
          {error.action === "settings" && (
            <button type="button" className="ghost" onClick={() => requestTasksSettings(rt, error.text)}>
              Tasks settings
            </button>
          )}
        </div>
      )}
      <section className="task-description">
        <div className="section-head">
          <h3>Description</h3>
          <div role="group" aria-label="Edit or preview">
            <button type="button" className={editing ? "" : "on"} disabled={saving} onClick={() => setEditing(false)}>
              Preview
            </button>
            <button type="button" className={editing ? "on" : ""} onClick={() => setEditing(true)}>
              Edit
            </button>
          </div>
        </div>
        {editing ? (
          <>
            <textarea
              rows={12}
              autoFocus
              aria-label="Description"
              value={draft}
              onChange={(e) => setDraft(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === "Escape") {
                  e.stopPropagation();
                  setDraft(body);
                  setEditing(false);
                } else if (isCtrlEnter(e)) {
                  e.preventDefault();
                  void saveBody();
                }
              }}
            />
            <p className="hint" role="note">
              Markdown · Ctrl+Enter to save · Esc to cancel
            </p>
            <div className="actions">
              <button
                type="button"
                className="ghost"
                onClick={() => {
                  setDraft(body);
                  setEditing(false);
                }}
              >
                Cancel
              </button>
              <button type="button" className="primary" disabled={saving || draft === body} onClick={() => void saveBody()}>
                {saving ? "Saving…" : "Save"}
              </button>
            </div>
          </>
        ) : body.trim() !== "" ? (
          <Markdown text={body} open={rt.host.openUrl} />
        ) : (
          <p className="muted">
            No description.{" "}
            <button type="button" className="link" onClick={() => setEditing(true)}>
              Add one
            </button>
          </p>
        )}
      </section>
      <section className="task-attachments">
        <div className="section-head">
          <h3>
            Attachments {attachments.length > 0 && <span className="muted">({attachments.length})</span>}
          </h3>
          <button type="button" className="ghost" onClick={() => void addFiles()}>
            📎 Add files
          </button>
        </div>
        {attachments.length === 0 && uploads.size === 0 && (
          <p className="muted">No files yet. Drop files here or use Add files.</p>
        )}
        <ul className="attachment-list">
          {attachments.map((a) => (
            <li key={a.id} title={`${a.content_type} · ${dateTime(a.created_at)}`}>
              <button type="button" className="ghost" onClick={() => void download(a, false)}>
                📎 {a.file_name} <span className="muted">{formatSize(a.size)}</span>
              </button>
              <button type="button" className="ghost" title="Save…" aria-label="Save…" onClick={() => void download(a, true)}>
                ⬇
              </button>
              <button
                type="button"
                className="ghost"
                title="Delete"
                aria-label="Delete"
                onClick={() => setTarget({ kind: "attachment", attachment: a })}
              >
                ✕
              </button>
            </li>
          ))}
          {Array.from(uploads.entries()).map(([key, row]) => (
            <UploadItem key={key} row={row} />
          ))}
        </ul>
      </section>
      {target && (
        <Confirmation
          title={`Delete ${target.kind === "task" ? task.key : target.attachment.file_name}?`}
          text={
            target.kind === "task"
              ? "The task and its attachments are deleted for everyone in the workspace. This can't be undone."
              : "The file is deleted from the task for everyone. This can't be undone."
          }
          confirmLabel="Delete"
          onConfirm={() => void confirmDelete()}
          onCancel={() => setTarget(null)}
        />
      )}
    </div>
  );
}

export function UploadItem({ row }: { row: UploadRow }) {
  const percent = percentOf(row);
  const failed = row.error !== null;
  return (
    <li className={failed ? "upload failed" : row.done ? "upload done" : "upload"}>
      📎 {row.name} <span>{failed ? row.error : row.done ? "✓ attached" : `${percent}%`}</span>
      {!failed && !row.done && <progress max={100} value={percent} aria-label={`Uploading ${row.name}`} />}
    </li>
  );
}

interface NewProps {
  workspace: string;
  plan: string | null;
  statuses: Status[];
  onCreated(task: Task): void;
  onCancel(): void;
}

/** The new-task form of the pane; one creation at a time, however fast the keys come. */
export function NewTaskForm({ workspace, plan, statuses, onCreated, onCancel }: NewProps) {
  const { rt } = usePage();
  const api = useMemo(() => tasksApi(rt.host), [rt]);
  const fieldIds = useId();
  const sorted = useMemo(() => statuses.slice().sort(byPosition), [statuses]);
  const [subject, setSubject] = useState("");
  // The status picked here while the workspace offers it, else its first: the statuses may arrive
  // after the form opened, or be another workspace's by then.
  const [picked, setPicked] = useState("");
  const status = sorted.some((s) => s.id === picked) ? picked : (sorted[0]?.id ?? "");
  const [description, setDescription] = useState("");
  const [creating, setCreating] = useState(false);
  const [error, setError] = useState<TaskErrorMessage | null>(null);
  const started = useRef(false);

  const form = useRef<HTMLFormElement>(null);
  useBlanksAsMissing(form);
  // The submit is disabled while the subject is blank, so the engine says nothing: say it here.
  const refused = () => subject.trim() === "" && reportFirstInvalid(form.current);

  const create = async () => {
    const trimmed = subject.trim();
    if (trimmed === "" || started.current) return;
    started.current = true;
    setCreating(true);
    setError(null);
    try {
      const body: Record<string, string> = { subject: trimmed };
      if (description.trim() !== "") body.body = description;
      if (status !== "") body.status_id = status;
      onCreated((await api.createTask(workspace, body)) as Task);
    } catch (e) {
      setError(taskErrorMessage(e, plan));
    } finally {
      started.current = false;
      setCreating(false);
    }
  };

  return (
    <form
      ref={form}
      className="task-detail new-task"
      onSubmit={(e) => {
        e.preventDefault();
        void create();
      }}
      onKeyDown={(e) => {
        if (e.key === "Escape") onCancel();
        else if (isCtrlEnter(e)) {
          e.preventDefault();
          if (!refused()) void create();
        } else if (e.key === "Enter" && e.target instanceof HTMLInputElement) {
          refused();
        }
      }}
    >
      <h2>New task</h2>
      {error && (
        <div className="callout error" role="alert">
          {error.text}
          {error.action === "settings" && (
            <button type="button" className="ghost" onClick={() => requestTasksSettings(rt, error.text)}>
              Tasks settings
            </button>
          )}
        </div>
      )}
      {/* Labels stand beside their fields: the engine adds what a wrapped field holds to its name. */}
      <div className="field">
        <label htmlFor={`${fieldIds}-subject`}>Subject</label>
        <input
          id={`${fieldIds}-subject`}
          autoFocus
          required
          maxLength={SUBJECT_MAX}
          value={subject}
          onChange={(e) => setSubject(e.target.value)}
        />
      </div>
      <div className="field">
        <label htmlFor={`${fieldIds}-status`}>Status</label>
        <select id={`${fieldIds}-status`} value={status} onChange={(e) => setPicked(e.target.value)}>
          {sorted.map((s) => (
            <option key={s.id} value={s.id}>
              {s.name}
            </option>
          ))}
        </select>
      </div>
      <div className="field">
        <label htmlFor={`${fieldIds}-description`}>
          Description <span className="hint">(Markdown)</span>
        </label>
        <textarea id={`${fieldIds}-description`} rows={10} value={description} onChange={(e) => setDescription(e.target.value)} />
      </div>
      <p className="hint" role="note">
        Ctrl+Enter to create · Esc to cancel
      </p>
      <div className="actions">
        <button type="button" className="ghost" onClick={onCancel}>
          Cancel
        </button>
        <button type="submit" className="primary" disabled={creating || subject.trim() === ""}>
          {creating ? "Creating…" : "Create task"}
        </button>
      </div>
    </form>
  );
}

