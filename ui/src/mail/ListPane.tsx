import { searching, syncing } from "../state/derived";
import { useAppState } from "../shell/context";

/** What the list pane says while it has no rows to show. */
export function listPaneText(s: Parameters<typeof syncing>[0]): string | null {
  if (searching(s)) {
    if (s.searchResults === null) return "Searching…";
    return s.searchResults.length === 0 ? "No matches in downloaded mail." : null;
  }
  if (s.messages === null) return "Loading…";
  if (s.messages.length === 0) return syncing(s) ? "Loading…" : "No messages here.";
  return null;
}

export function ListPane() {
  const text = useAppState(listPaneText);
  const shown = useAppState((s) => (searching(s) ? s.searchResults : s.messages));
  if (text) return <p className="empty-pane">{text}</p>;
  return (
    <ul className="message-list" aria-label="Messages">
      {shown?.map((m) => (
        <li key={`${m.account}/${m.folder}/${m.uid}`} className={m.unread ? "message-row unread" : "message-row"}>
          <span className="sender">{m.fromName || m.fromAddress || "(unknown sender)"}</span>
          <span className="subject">{m.subject}</span>
        </li>
      ))}
    </ul>
  );
}
