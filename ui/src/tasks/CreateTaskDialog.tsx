import { useEffect, useId, useMemo, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { errorText } from "../host";
import { formatSize } from "../mail/format";
import { taskRefsOf } from "../mail/taskRefs";
import { useAppState, usePage } from "../shell/context";
import { useModal } from "../shell/modal";
import { reportFirstInvalid, useBlanksAsMissing } from "../shell/required";
import { openTasksView, refreshTasks, requestTasksSettings } from "../state/requests";
import type { Runtime } from "../state/runtime";
import type { MessageAddress, MessageView } from "../state/types";
import { taskErrorMessage, tasksApi, type TaskErrorMessage } from "./api";
import { UploadItem, type UploadRow } from "./TaskDetail";
import { byPosition, type Status, type Task, type Workspace } from "./view";

export function emailText(view: Pick<MessageView, "text" | "quoteText">): string {
  return (view.text || view.quoteText || "").trim();
}

/** Seconds since the epoch as ISO 8601 UTC with milliseconds; null stays null. */
export function isoDate(seconds: number | null): string | null {
  return seconds === null ? null : new Date(seconds * 1000).toISOString();
}

export function taskBody(
  view: Pick<MessageView, "messageId" | "from" | "subject" | "date">,
  subject: string,
  description: string,
  status: string,
): Record<string, unknown> {
  const body: Record<string, unknown> = { subject: subject.trim() };
  if (description.trim() !== "") body.body = description;
  if (status !== "") body.status_id = status;
  if (view.messageId) {
    body.source = { message_id: view.messageId, from: view.from ?? "", subject: view.subject ?? "", date: isoDate(view.date) };
  }
  return body;
}

/** The picked indexes to upload: none unless copying, each once, only existing ones, ascending. */
export function uploadList(copy: boolean, picked: number[], count: number): number[] {
  if (!copy) return [];
  return Array.from(new Set(picked)).filter((i) => Number.isInteger(i) && i >= 0 && i < count).sort((a, b) => a - b);
}

function created(rt: Runtime, task: Task, messageId: string | null): void {
  rt.store.set((s) => ({
    tasksSettings: s.tasksSettings ? { ...s.tasksSettings, last_workspace_id: task.workspace_id } : s.tasksSettings,
  }));
  if (messageId) void taskRefsOf(rt).refresh([messageId]);
  refreshTasks(rt);
}

export function CreateTaskDialog() {
  const address = useAppState((s) => s.createTask);
  const connected = useAppState((s) => s.tasksSettings?.has_token === true);
  if (!address) return null;
  return <Dialog key={`${address.account}/${address.folder}/${address.uid}`} address={address} connected={connected} />;
}

function Dialog({ address, connected }: { address: MessageAddress; connected: boolean }) {
  const { rt } = usePage();
  const api = useMemo(() => tasksApi(rt.host), [rt]);
  const remembered = useAppState((s) => s.tasksSettings?.last_workspace_id ?? null);
  const headingId = useId();
  const fieldIds = useId();
  const [view, setView] = useState<MessageView | null>(null);
  const [workspaces, setWorkspaces] = useState<Workspace[] | null>(null);
  const [workspace, setWorkspace] = useState("");
  const [statuses, setStatuses] = useState<Status[] | null>(null);
  const [status, setStatus] = useState("");
  const [subject, setSubject] = useState("");
  const [description, setDescription] = useState("");
  const [copy, setCopy] = useState(false);
  const [picked, setPicked] = useState<number[]>([]);
  const [error, setError] = useState<TaskErrorMessage | null>(null);
  const [creating, setCreating] = useState(false);
  const [task, setTask] = useState<Task | null>(null);
  const [uploads, setUploads] = useState(new Map<number, UploadRow>());
  const started = useRef(false);
  const backdrop = useRef<HTMLDivElement>(null);
  useModal(backdrop);
  const form = useRef<HTMLFormElement>(null);
  useBlanksAsMissing(form);

  const close = () => rt.store.set({ createTask: null });
  const openSettings = (notice: string | null) => {
    close();
    requestTasksSettings(rt, notice);
  };

  useEffect(() => {
    if (!connected) return;
    let live = true;
    rt.host.invoke<MessageView>("peek_message", { ...address }).then(
      (v) => {
        if (!live) return;
        setView(v);
        setSubject(v.subject ?? "");
      },
      // A mail failure, worded as such: the task-server wording would blame the wrong server.
      (e) => live && setError({ text: `Couldn't read the email: ${errorText(e)}`, action: null }),
    );
    api.me().then(
      (me) => {
        if (!live) return;
        const list = ((me as { workspaces?: Workspace[] })?.workspaces ?? []) as Workspace[];
        setWorkspaces(list);
        setWorkspace(list.find((w) => w.id === remembered)?.id ?? list[0]?.id ?? "");
      },
      (e) => live && setError(taskErrorMessage(e)),
    );
    return () => {
      live = false;
    };
  }, [rt, api, address, connected, remembered]);

  useEffect(() => {
    if (workspace === "") return;
    let live = true;
    setStatuses(null);
    api.statuses(workspace).then(
      (list) => {
        if (!live) return;
        const sorted = (list as Status[]).slice().sort(byPosition);
        setStatuses(sorted);
        setStatus(sorted[0]?.id ?? "");
      },
      (e) => live && setError(taskErrorMessage(e)),
    );
    return () => {
      live = false;
    };
  }, [api, workspace]);

  const plan = workspaces?.find((w) => w.id === workspace)?.plan ?? null;
  const running = Array.from(uploads.values()).some((r) => !r.done && r.error === null);
  const failedRows = Array.from(uploads.values()).filter((r) => r.error !== null).length;

  const toggleCopy = (on: boolean) => {
    setCopy(on);
    if (!view) return;
    const text = emailText(view);
    if (on && description.trim() === "") setDescription(text);
    if (!on) {
      if (description === text) setDescription("");
      setPicked([]);
    }
  };

  const create = async () => {
    if (!view || workspace === "" || started.current || task || subject.trim() === "") return;
    started.current = true;
    setCreating(true);
    setError(null);
    try {
      const body = taskBody(view, subject, description, status);
      const indexes = uploadList(copy, picked, view.attachments.length);
      let made: Task;
      try {
        made = (await api.createTask(workspace, body)) as Task;
      } catch (e) {
        setError(taskErrorMessage(e, plan));
        started.current = false;
        return;
      }
      setTask(made);
      created(rt, made, view.messageId);
      rt.host
        .invoke("set_tasks_workspace", { workspaceId: workspace })
        .catch((e) => console.error("could not remember workspace", e));
      for (const index of indexes) {
        const { name, size } = view.attachments[index];
        const set = (row: UploadRow) => setUploads((m) => new Map(m).set(index, row));
        set({ name, sent: 0, total: size, done: false, error: null });
        let finished = false;
        try {
          await api.upload(made.id, { kind: "email", ...address, index }, (sent, total) => {
            if (!finished) set({ name, sent, total, done: false, error: null });
          });
          set({ name, sent: size, total: size, done: true, error: null });
        } catch (e) {
          set({ name, sent: 0, total: size, done: false, error: taskErrorMessage(e, plan).text });
        } finally {
          finished = true;
        }
      }
    } finally {
      setCreating(false);
    }
  };

  // The submit is disabled while the subject is blank, so the engine says nothing: say it here.
  const refused = () => view !== null && subject.trim() === "" && reportFirstInvalid(form.current);

  const keys = (e: KeyboardEvent) => {
    if (e.key === "Escape") {
      e.stopPropagation();
      if (!creating && !running) close();
    } else if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
      e.preventDefault();
      if (!refused()) void create();
    } else if (e.key === "Enter" && e.target instanceof HTMLInputElement && e.target.type === "text") {
      refused();
    }
  };

  const frame = (children: ReactNode) => (
    // Only the question to connect closes on a press on the backdrop: the form holds what was typed.
    <div ref={backdrop} className="backdrop" onMouseDown={(e) => !connected && e.target === e.currentTarget && close()}>
      <div className="dialog create-task" role="dialog" aria-labelledby={headingId} onKeyDown={keys}>
        {children}
      </div>
    </div>
  );

  if (!connected) {
    return frame(
      <>
        <h2 id={headingId}>Create task</h2>
        <p className="muted">Connect Quillmere to your Tasks server to turn emails into tasks.</p>
        <div className="actions">
          <button type="button" className="ghost" onClick={close}>
            Cancel
          </button>
          <button type="button" className="primary" autoFocus onClick={() => openSettings(null)}>
            Connect Tasks
          </button>
        </div>
      </>,
    );
  }

  const callout = error && (
    <div className="callout error" role="alert">
      {error.text}{" "}
      {error.action === "settings" && (
        <button type="button" className="link" onClick={() => openSettings(error.text)}>
          Open Tasks settings
        </button>
      )}
    </div>
  );

  if (task) {
    return frame(
      <>
        <h2 id={headingId}>Created {task.key}</h2>
        {callout}
        <div className="dialog-body">
          <p>
            <strong>{task.key}</strong> {task.subject}
          </p>
          {uploads.size > 0 && (
            <ul className="attachment-list">
              {Array.from(uploads.entries())
                .sort(([a], [b]) => a - b)
                .map(([i, row]) => (
                  <UploadItem key={i} row={row} />
                ))}
            </ul>
          )}
          {failedRows > 0 && !running && (
            <div className="callout warn">
              {`The task was created, but ${failedRows === 1 ? "a file" : `${failedRows} files`} couldn't be attached. You can add them in the Tasks view.`}
            </div>
          )}
        </div>
        <div className="actions">
          <button type="button" className="ghost" disabled={running} onClick={close}>
            Close
          </button>
          <button
            type="button"
            className="primary"
            autoFocus
            disabled={running}
            onClick={() => {
              close();
              openTasksView(rt, task.id);
            }}
          >
            Open in Tasks
          </button>
        </div>
      </>,
    );
  }

  return frame(
    <form
      ref={form}
      className="create-task-form"
      onSubmit={(e) => {
        e.preventDefault();
        void create();
      }}
    >
      <h2 id={headingId}>Create task</h2>
      {callout}
      <div className="dialog-body">
        <div className="create-task-row">
          <div className="field">
            <label htmlFor={`${fieldIds}-workspace`}>Workspace</label>
            <select
              id={`${fieldIds}-workspace`}
              value={workspace}
              disabled={workspaces === null || creating}
              onChange={(e) => setWorkspace(e.target.value)}
            >
              {workspaces === null ? (
                <option value="">Loading…</option>
              ) : (
                workspaces.map((w) => (
                  <option key={w.id} value={w.id}>
                    {`${w.name} (${w.key})`}
                  </option>
                ))
              )}
            </select>
          </div>
          <div className="field">
            <label htmlFor={`${fieldIds}-status`}>Status</label>
            <select
              id={`${fieldIds}-status`}
              value={status}
              disabled={statuses === null || creating}
              onChange={(e) => setStatus(e.target.value)}
            >
              {statuses === null ? (
                <option value="">Loading…</option>
              ) : (
                statuses.map((s) => (
                  <option key={s.id} value={s.id}>
                    {s.name}
                  </option>
                ))
              )}
            </select>
          </div>
        </div>
        {/* Labels stand beside their fields, not around them: the engine adds what a field it wraps
            holds (its placeholder or value) to the field's name. */}
        <div className="field">
          <label htmlFor={`${fieldIds}-subject`}>Subject</label>
          <input
            id={`${fieldIds}-subject`}
            required
            autoFocus
            maxLength={300}
            disabled={creating}
            placeholder={view ? undefined : "Loading the email…"}
            value={subject}
            onChange={(e) => setSubject(e.target.value)}
          />
        </div>
        <div className="field">
          <label htmlFor={`${fieldIds}-description`}>
            Description <span className="hint">(Markdown, optional)</span>
          </label>
          <textarea
            id={`${fieldIds}-description`}
            rows={6}
            disabled={creating}
            value={description}
            onChange={(e) => setDescription(e.target.value)}
          />
        </div>
        <label className="check">
          <input type="checkbox" checked={copy} disabled={!view || creating} onChange={(e) => toggleCopy(e.target.checked)} />
          Copy email content
        </label>
        <p className="hint" role="note">
          Off: the task only links to this email (sender, subject, date). On: the text and the files you tick are stored on
          the Tasks server.
        </p>
        {copy && view && view.attachments.length > 0 && (
          <fieldset>
            <legend>Attach files from the email</legend>
            {view.attachments.map((a, i) => (
              <label key={i} className="check">
                <input
                  type="checkbox"
                  disabled={creating}
                  checked={picked.includes(i)}
                  onChange={(e) => setPicked((p) => (e.target.checked ? [...p, i] : p.filter((x) => x !== i)))}
                />
                📎 {a.name} <span className="muted">{formatSize(a.size)}</span>
              </label>
            ))}
          </fieldset>
        )}
        {view && !view.messageId && (
          <div className="callout warn">This email has no Message-ID, so the task can't link back to it.</div>
        )}
      </div>
      <div className="actions">
        <span className="hint" role="note">
          Ctrl+Enter to create
        </span>
        <button type="button" className="ghost" disabled={creating} onClick={close}>
          Cancel
        </button>
        <button type="submit" className="primary" disabled={creating || !view || workspace === "" || subject.trim() === ""}>
          {creating ? "Creating…" : "Create task"}
        </button>
      </div>
    </form>,
  );
}
