import { useEffect, useId, useRef, useState, type FocusEvent, type FormEvent, type KeyboardEvent } from "react";
import { useAppState, usePage } from "../shell/context";
import { useModal } from "../shell/modal";
import { useSelector } from "../state/store";
import type { AccountConfig, ComposerRequest } from "../state/types";
import { createComposerSession } from "./composer";
import { formatSize } from "./format";

function accountLabel(a: AccountConfig): string {
  return a.display_name ? `${a.display_name} <${a.email}>` : a.email;
}

function heading(request: ComposerRequest): string {
  if (request.draft.replyToUid !== null) return "Reply";
  if (request.draft.forwardUid !== null) return "Forward";
  return "New message";
}

/** The modal composer for one request. Only "Discard" and a successful send close it. */
export function Composer({ request }: { request: ComposerRequest }) {
  const { rt } = usePage();
  const [session] = useState(() => createComposerSession(rt, request));
  const state = useSelector(session.store, (s) => s);
  const accounts = useAppState((s) => s.accounts);
  const ids = useId();
  const to = useRef<HTMLInputElement>(null);
  const body = useRef<HTMLTextAreaElement>(null);
  const bodyFocused = useRef(false);
  const { draft, sending } = state;
  const isReply = request.draft.replyToUid !== null;
  // Replies and forwards leave from the message's own account.
  const fromFixed = request.draft.replyToUid !== null || request.draft.forwardUid !== null;

  // Drops anywhere in the window come to the open composer.
  useEffect(() => rt.host.onFileDrag?.((e) => void session.onFileDrag(e)), [rt, session]);

  useEffect(() => {
    (isReply ? body : to).current?.focus();
  }, [isReply]);
  const backdrop = useRef<HTMLDivElement>(null);
  useModal(backdrop);

  // A reply is written above the quote: the first focus puts the caret at the very start.
  const onBodyFocus = (e: FocusEvent<HTMLTextAreaElement>) => {
    if (!isReply || bodyFocused.current) return;
    bodyFocused.current = true;
    e.currentTarget.setSelectionRange(0, 0);
    e.currentTarget.scrollTop = 0;
  };

  const submit = (e: FormEvent) => {
    e.preventDefault();
    void session.send();
  };
  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
      e.preventDefault();
      void session.send();
    }
  };

  const id = (name: string) => `${ids}-${name}`;
  const marks = ["dialog", "composer"];
  if (state.dragging) marks.push("dragging");
  return (
    <div ref={backdrop} className="backdrop composer-backdrop">
      <form
        className={marks.join(" ")}
        role="dialog"
       
        aria-labelledby={id("heading")}
        onSubmit={submit}
        onKeyDown={onKeyDown}
      >
        <h2 id={id("heading")}>{heading(request)}</h2>
        <div className="composer-fields">
          {accounts.length >= 2 && (
            <>
              <label htmlFor={id("from")}>From</label>
              <select
                id={id("from")}
                value={draft.account}
                disabled={fromFixed}
                tabIndex={-1}
                onChange={(e) => session.chooseFrom(e.target.value)}
              >
                {accounts.map((a) => (
                  <option key={a.email} value={a.email}>
                    {accountLabel(a)}
                  </option>
                ))}
              </select>
            </>
          )}
          <label htmlFor={id("to")}>To</label>
          <div className="composer-to">
            <input
              id={id("to")}
              ref={to}
              type="text"
              placeholder="name@example.com, …"
              value={draft.to}
              onChange={(e) => session.edit({ to: e.target.value })}
            />
            {!state.copiesShown && (
              <button type="button" className="link" tabIndex={-1} onClick={() => session.showCopies()}>
                Cc/Bcc
              </button>
            )}
          </div>
          {state.copiesShown && (
            <>
              <label htmlFor={id("cc")}>Cc</label>
              <input id={id("cc")} type="text" value={draft.cc} onChange={(e) => session.edit({ cc: e.target.value })} />
              <label htmlFor={id("bcc")}>Bcc</label>
              <input id={id("bcc")} type="text" value={draft.bcc} onChange={(e) => session.edit({ bcc: e.target.value })} />
            </>
          )}
          <label htmlFor={id("subject")}>Subject</label>
          <input
            id={id("subject")}
            type="text"
            value={draft.subject}
            onChange={(e) => session.edit({ subject: e.target.value })}
          />
        </div>
        <textarea
          ref={body}
          className="composer-body"
          aria-label="Message"
          value={draft.body}
          onFocus={onBodyFocus}
          onChange={(e) => session.edit({ body: e.target.value })}
        />
        {state.files.length > 0 && (
          <ul className="composer-files" role="list" aria-label="Attachments">
            {state.files.map((f) => (
              <li key={f.path} title={f.path}>
                📎 {f.name} <span className="muted">{formatSize(f.size)}</span>
                <button type="button" className="remove" title="Remove" aria-label={`Remove ${f.name}`} onClick={() => session.removeFile(f.path)}>
                  ✕
                </button>
              </li>
            ))}
          </ul>
        )}
        {request.note !== null && <p className="composer-note" role="note">📎 {request.note}</p>}
        {state.error !== null && (
          <div className="callout error" role="alert">
            {state.error}
          </div>
        )}
        <div className="composer-footer">
          <button type="button" className="ghost" disabled={sending} onClick={() => void session.attachPicked()}>
            📎 Attach files
          </button>
          <span className="hint" id={id("hint")}>
            Ctrl+Enter to send · drop files to attach
          </span>
          <button type="button" className="ghost" disabled={sending} onClick={() => session.discard()}>
            Discard
          </button>
          <button type="submit" className="primary" disabled={sending} aria-describedby={id("hint")}>
            {sending ? "Sending…" : "Send"}
          </button>
        </div>
        {state.dragging && (
          <div className="composer-drop">
            Drop files to attach
          </div>
        )}
      </form>
    </div>
  );
}

// Each opening request is its own composer: a new request starts from a fresh state.
const requestKeys = new WeakMap<object, number>();
let nextKey = 0;
function keyOf(request: object): number {
  let key = requestKeys.get(request);
  if (key === undefined) {
    key = ++nextKey;
    requestKeys.set(request, key);
  }
  return key;
}

/** The composer while the composer request is set. */
export function ComposerOverlay() {
  const request = useAppState((s) => s.composer);
  return request ? <Composer key={keyOf(request)} request={request} /> : null;
}
