import { useCallback, useEffect, useState, useSyncExternalStore } from "react";
import { requestCreateTask, sameMessage } from "../state/messages";
import { openTasksView } from "../state/requests";
import { openReply } from "./composerProcedures";
import type { Runtime } from "../state/runtime";
import { useSelector, type Store } from "../state/store";
import type { MessageAddress, MessageView } from "../state/types";
import { useAppState, usePage } from "../shell/context";
import { formatFullDate, formatSize } from "./format";
import { MessageFrame } from "./MessageFrame";
import { createReader, loadMessage, openAttachment, retryMessage, saveAttachment, setImageTrust, type ReaderState } from "./reader";
import { remoteState, type RemoteBar } from "./remoteContent";
import { badgeDone, taskRefsOf } from "./taskRefs";
import { cssColor } from "../tasks/statusColor";

function TaskChips({ rt, messageId }: { rt: Runtime; messageId: string | null }) {
  const cache = taskRefsOf(rt);
  useSyncExternalStore(
    useCallback((cb: () => void) => cache.subscribe(cb), [cache]),
    () => cache.version,
  );
  const refs = messageId ? cache.get(messageId) : undefined;
  if (!refs || refs.length === 0) return null;
  const done = badgeDone(refs);
  return (
    <div className="task-chips">
      <span>Tasks:</span>
      {refs.map((r) => (
        <button
          key={r.id}
          type="button"
          className={done ? "task-chip done" : "task-chip"}
          title={`${r.key} · ${r.subject} (${r.status.name})`}
          onClick={() => openTasksView(rt, r.id)}
        >
          <span className="status-dot" style={{ backgroundColor: cssColor(r.status.color) }} aria-hidden="true" />
          {r.key}
        </button>
      ))}
    </div>
  );
}

function Attachments({ rt, reader, message, view }: { rt: Runtime; reader: Store<ReaderState>; message: MessageAddress; view: MessageView }) {
  const error = useSelector(reader, (s) => s.attachmentError);
  if (view.attachments.length === 0) return null;
  return (
    <>
      <ul className="attachments" role="list" aria-label="Attachments">
        {view.attachments.map((a, index) => (
          <li key={index} className="attachment" title={a.mime}>
            <button type="button" className="attachment-open" onClick={() => void openAttachment(rt, reader, message, index)}>
              {"📎 "}
              {a.name} <span className="muted">{formatSize(a.size)}</span>
            </button>
            <button
              type="button"
              className="attachment-save"
              title="Save…"
              aria-label={`Save ${a.name}…`}
              onClick={() => void saveAttachment(rt, reader, message, index)}
            >
              ⬇
            </button>
          </li>
        ))}
      </ul>
      {error !== null && (
        <div className="callout error" role="alert">
          {error}
        </div>
      )}
    </>
  );
}

function RemoteContentBar({ rt, reader, bar }: { rt: Runtime; reader: Store<ReaderState>; bar: RemoteBar }) {
  if (!bar) return null;
  if (bar.kind === "trusted") {
    return (
      <div className="remote-bar trusted">
        <span role="note">{bar.text}</span>{" "}
        <button type="button" className="link" onClick={() => void setImageTrust(rt, bar.match.kind, bar.match.value, false)}>
          Stop
        </button>
      </div>
    );
  }
  return (
    <div className="remote-bar callout warn">
      <span role="note">Remote images are blocked to protect your privacy.</span>
      <span className="remote-actions">
        <button type="button" className="ghost" onClick={() => reader.set({ loadOnce: true })}>
          Load once
        </button>
        {bar.trustOffers.map((o) => (
          <button key={o.kind} type="button" className="ghost" onClick={() => void setImageTrust(rt, o.kind, o.value, true)}>
            {o.label}
          </button>
        ))}
      </span>
    </div>
  );
}

function Message({ rt, reader, message, view }: { rt: Runtime; reader: Store<ReaderState>; message: MessageAddress; view: MessageView }) {
  const trust = useAppState((s) => s.imageTrust);
  const loadOnce = useSelector(reader, (s) => s.loadOnce);
  const remote = remoteState(view, trust, loadOnce);
  const date = formatFullDate(view.date);
  return (
    <article className="message">
      <header className="message-header">
        <div className="message-title">
          <h2 className="message-subject">{view.subject || "(no subject)"}</h2>
          <div className="message-actions">
            <button type="button" onClick={() => openReply(rt, view, message, "reply")}>
              Reply
            </button>
            <button type="button" onClick={() => openReply(rt, view, message, "replyAll")}>
              Reply all
            </button>
            <button type="button" onClick={() => openReply(rt, view, message, "forward")}>
              Forward
            </button>
            <button type="button" title="Create a task from this email" onClick={() => requestCreateTask(rt, message)}>
              ☑ Create task
            </button>
          </div>
        </div>
        <TaskChips rt={rt} messageId={view.messageId} />
        <p className="message-meta">
          <strong>{view.from || "(unknown sender)"}</strong>
          {date !== "" && <span className="muted"> {date}</span>}
        </p>
        {view.to.length > 0 && <p className="message-meta">To: {view.to.join(", ")}</p>}
        {view.cc.length > 0 && <p className="message-meta">Cc: {view.cc.join(", ")}</p>}
        <Attachments rt={rt} reader={reader} message={message} view={view} />
        <RemoteContentBar rt={rt} reader={reader} bar={remote.bar} />
      </header>
      {view.html === null ? (
        <pre className="message-text">{view.text ?? ""}</pre>
      ) : (
        <MessageFrame html={view.html} remoteAllowed={remote.allowed} />
      )}
    </article>
  );
}

/** The selected message: loading, its load error with Retry, or the message itself. */
export function Reader({ message }: { message: MessageAddress }) {
  const { rt } = usePage();
  const [reader] = useState(createReader);
  const { account, folder, uid } = message;
  useEffect(() => {
    void loadMessage(rt, reader, { account, folder, uid }, 0);
  }, [rt, reader, account, folder, uid]);
  // Until the effect has reset it, the state still belongs to the previous selection.
  const current = useSelector(reader, (s) => s.message !== null && sameMessage(s.message, { account, folder, uid }));
  const view = useSelector(reader, (s) => s.view);
  const error = useSelector(reader, (s) => s.loadError);
  if (!current) return <p className="empty-pane">Loading…</p>;
  if (error !== null) {
    return (
      <div className="callout error reader-error" role="alert">
        <span>Couldn't open this message: {error}</span>{" "}
        <button type="button" onClick={() => retryMessage(rt, reader)}>
          Retry
        </button>
      </div>
    );
  }
  if (!view) return <p className="empty-pane">Loading…</p>;
  return <Message rt={rt} reader={reader} message={{ account, folder, uid }} view={view} />;
}
