import { memo, useCallback, useEffect, useMemo, useState, useSyncExternalStore, type MouseEvent } from "react";
import type { AppState, Point } from "../state/app_state";
import { searching, severalAccounts, syncing } from "../state/derived";
import { addressOf, markRead, messageFolderRole, requestCreateTask, requestDelete, sameMessage } from "../state/messages";
import type { Runtime } from "../state/runtime";
import type { MessageAddress, MessageSummary } from "../state/types";
import type { TaskRef } from "../tasks/api";
import { useAppState, usePage } from "../shell/context";
import { ContextMenu } from "../shell/ContextMenu";
import type { MenuEntry } from "../shell/Menu";
import { openForReply } from "./composerProcedures";
import { formatMessageDate } from "./format";
import { currentRole, folderChip, recipientMode, rowName, sameSummary, senderText } from "./rows";
import { TaskBadge } from "./TaskBadge";
import { taskRefsOf, watchShownIds } from "./taskRefs";

function searchPaneText(s: AppState): string | null {
  if (s.searchResults === null) {
    const failed = s.searchFailure?.query === s.searchText.trim() ? s.searchFailure : null;
    return failed ? `Couldn't search: ${failed.message}` : "Searching…";
  }
  return s.searchResults.length === 0 ? "No matches in downloaded mail." : null;
}

function folderPaneText(s: AppState): string | null {
  if (s.messages === null) return "Loading…";
  if (s.messages.length === 0) return syncing(s) ? "Loading…" : "No messages here.";
  return null;
}

/** What the list pane says while it has no rows to show. */
export function listPaneText(s: AppState): string | null {
  return searching(s) ? searchPaneText(s) : folderPaneText(s);
}

function tasksConnected(s: AppState): boolean {
  return s.tasksSettings?.has_token === true;
}

interface RowProps {
  message: MessageSummary;
  selected: boolean;
  target: boolean;
  recipients: boolean;
  chip: string | null;
  refs: TaskRef[] | undefined;
  onSelect: (m: MessageAddress) => void;
  onMenu: (m: MessageAddress, at: Point) => void;
}

/** Rows redraw only when what they show changes, not when an equal list arrives. */
export function sameRow(a: RowProps, b: RowProps): boolean {
  return (
    sameSummary(a.message, b.message) &&
    a.selected === b.selected &&
    a.target === b.target &&
    a.recipients === b.recipients &&
    a.chip === b.chip &&
    a.refs === b.refs &&
    a.onSelect === b.onSelect &&
    a.onMenu === b.onMenu
  );
}

const MessageRow = memo(function MessageRow({ message: m, selected, target, recipients, chip, refs, onSelect, onMenu }: RowProps) {
  const marks = ["message-row"];
  if (m.unread) marks.push("unread");
  if (selected) marks.push("selected");
  if (target) marks.push("context-target");
  const date = formatMessageDate(m.date);
  return (
    <li
      className={marks.join(" ")}
      onContextMenu={(e: MouseEvent) => {
        e.preventDefault();
        onMenu(m, { x: e.clientX, y: e.clientY });
      }}
    >
      {/* Hundreds of these: a read row has no dot element, and a subject without a chip is one text. */}
      <button
        type="button"
        className="row-main"
        aria-label={rowName(m, recipients, chip, date)}
        aria-current={selected ? "true" : undefined}
        onClick={() => onSelect(m)}
      >
        {m.unread && <span className="dot" role="img" aria-label="Unread" />}
        <span className="sender" title={recipients ? undefined : m.fromAddress}>
          {senderText(m, recipients)}
        </span>
        <span className="date">{date}</span>
        {chip === null ? (
          <span className="subject">{m.subject || "(no subject)"}</span>
        ) : (
          <span className="subject">
            <span className="folder-chip">{chip}</span>
            {m.subject || "(no subject)"}
          </span>
        )}
      </button>
      {refs && refs.length > 0 && <TaskBadge refs={refs} />}
    </li>
  );
}, sameRow);

function useTaskRefs(rt: Runtime, shown: MessageSummary[] | null, connected: boolean) {
  const cache = taskRefsOf(rt);
  const version = useSyncExternalStore(
    useCallback((cb: () => void) => cache.subscribe(cb), [cache]),
    () => cache.version,
  );
  const key = useMemo(() => (shown ?? []).map((m) => m.messageId ?? "").join("\n"), [shown]);
  useEffect(() => {
    if (!connected) return;
    const watch = watchShownIds(cache);
    watch.show(key === "" ? [] : key.split("\n"));
    return () => watch.stop();
  }, [cache, key, connected, version]);
  return { cache: connected ? cache : null, version };
}

interface ListProps {
  shown: MessageSummary[];
  /** The folder's list while a search shows: kept drawn, so that leaving the search is instant. */
  hidden?: boolean;
  selected: MessageAddress | null;
  target: MessageAddress | null;
  recipients: boolean;
  isSearch: boolean;
  folderRows: AppState["folderRows"];
  several: boolean;
  cache: ReturnType<typeof taskRefsOf> | null;
  /** The cache's version: its answers may have changed while it stayed the same object. */
  refsVersion: number;
  onSelect: (m: MessageAddress) => void;
  onMenu: (m: MessageAddress, at: Point) => void;
}

/** The rows a new list draws at once: more than a tall window shows. */
export const FIRST_ROWS = 40;

/** False until the frame after the list first appeared has been painted. */
function usePastFirstPaint(): boolean {
  const [past, setPast] = useState(false);
  useEffect(() => {
    if (past) return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const later = () => (timer = setTimeout(() => setPast(true), 0));
    const frame = typeof requestAnimationFrame === "function" ? requestAnimationFrame(later) : (later(), 0);
    return () => {
      if (frame) cancelAnimationFrame(frame);
      if (timer !== undefined) clearTimeout(timer);
    };
  }, [past]);
  return past;
}

// Kept apart from the pane, so that a change the rows do not show (a keystroke in the search
// field) does not walk hundreds of them. A new list paints its first rows before it builds the
// rest: building hundreds of rows took most of the time between the list's answer and the screen.
const MessageList = memo(function MessageList(props: ListProps) {
  const { shown, hidden, selected, target, recipients, isSearch, folderRows, several, cache, onSelect, onMenu } = props;
  const drawn = usePastFirstPaint() || shown.length <= FIRST_ROWS ? shown : shown.slice(0, FIRST_ROWS);
  return (
    <ul className="message-list" role="list" aria-label="Messages" hidden={hidden} aria-hidden={hidden || undefined}>
      {drawn.map((m) => (
        <MessageRow
          key={`${m.account}/${m.folder}/${m.uid}`}
          message={m}
          selected={selected !== null && sameMessage(selected, m)}
          target={target !== null && sameMessage(target, m)}
          recipients={recipients}
          chip={isSearch ? folderChip(folderRows, several, m) : null}
          refs={cache && m.messageId ? cache.get(m.messageId) : undefined}
          onSelect={onSelect}
          onMenu={onMenu}
        />
      ))}
    </ul>
  );
});

function messageMenu(rt: Runtime, s: AppState, m: MessageSummary): MenuEntry[] {
  const trash = messageFolderRole(s, m) === "trash";
  return [
    { label: "Reply", action: () => void openForReply(rt, m, "reply") },
    { label: "Reply all", action: () => void openForReply(rt, m, "replyAll") },
    { label: "Forward", action: () => void openForReply(rt, m, "forward") },
    "separator",
    { label: "Create task…", action: () => requestCreateTask(rt, m) },
    "separator",
    m.unread
      ? { label: "Mark as read", action: () => void markRead(rt, m, true) }
      : { label: "Mark as unread", action: () => void markRead(rt, m, false) },
    "separator",
    { label: trash ? "Delete permanently" : "Delete", danger: true, action: () => requestDelete(rt, m) },
  ];
}

/** The open message menu; it goes as soon as its message leaves the shown list. */
function MessageMenu({ shown }: { shown: MessageSummary[] }) {
  const { rt } = usePage();
  // Without an open menu nothing else of the state matters here.
  const state = useAppState((s) => (s.contextTarget ? s : null));
  const target = state?.contextTarget ?? null;
  const message = target ? shown.find((m) => sameMessage(m, target.message)) : undefined;
  useEffect(() => {
    if (target && !message) rt.store.set({ contextTarget: null });
  }, [rt, target, message]);
  if (!state || !target || !message) return null;
  return (
    <ContextMenu
      at={target.at}
      label="Message"
      entries={messageMenu(rt, state, message)}
      onClose={() => rt.store.set({ contextTarget: null })}
    />
  );
}

export function ListPane() {
  const { rt } = usePage();
  const isSearch = useAppState(searching);
  const folderText = useAppState(folderPaneText);
  const searchText = useAppState((s) => (searching(s) ? searchPaneText(s) : null));
  const messages = useAppState((s) => s.messages);
  const results = useAppState((s) => s.searchResults);
  const shown = isSearch ? results : messages;
  const role = useAppState(currentRole);
  const selected = useAppState((s) => s.selectedMessage);
  const target = useAppState((s) => s.contextTarget?.message ?? null);
  const folderRows = useAppState((s) => s.folderRows);
  const several = useAppState(severalAccounts);
  const connected = useAppState(tasksConnected);
  const { cache, version } = useTaskRefs(rt, shown, connected);

  const onSelect = useCallback((m: MessageAddress) => rt.store.set({ selectedMessage: addressOf(m) }), [rt]);
  const onMenu = useCallback((m: MessageAddress, at: Point) => rt.store.set({ contextTarget: { message: addressOf(m), at } }), [rt]);

  const rows = { selected, target, folderRows, several, cache, refsVersion: version, onSelect, onMenu };
  return (
    <>
      {messages !== null && folderText === null ? (
        <MessageList shown={messages} hidden={isSearch} recipients={recipientMode(false, role)} isSearch={false} {...rows} />
      ) : (
        !isSearch && <p className="empty-pane">{folderText}</p>
      )}
      {isSearch &&
        (searchText !== null ? (
          <p className="empty-pane">{searchText}</p>
        ) : (
          <MessageList shown={results ?? []} recipients={recipientMode(true, role)} isSearch {...rows} />
        ))}
      <MessageMenu shown={shown ?? []} />
    </>
  );
}
