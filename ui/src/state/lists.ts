import type { FolderRow, MessageSummary, WatchedMap } from "./types";

// The core answers with fresh lists, mostly equal to the ones shown (every sync, every folder
// reload). Keeping the shown objects where nothing changed lets the store see no change at all,
// and the screens redraw only the rows that did change.

export function sameSummary(a: MessageSummary, b: MessageSummary): boolean {
  return (
    a === b ||
    (a.uid === b.uid &&
      a.unread === b.unread &&
      a.date === b.date &&
      a.subject === b.subject &&
      a.fromName === b.fromName &&
      a.fromAddress === b.fromAddress &&
      a.toDisplay === b.toDisplay &&
      a.messageId === b.messageId &&
      a.folder === b.folder &&
      a.account === b.account)
  );
}

function sameFolderRow(a: FolderRow, b: FolderRow): boolean {
  return (
    a === b ||
    (a.account === b.account &&
      a.name === b.name &&
      a.display === b.display &&
      a.role === b.role &&
      a.depth === b.depth &&
      a.unread === b.unread)
  );
}

/** `next`, with each item equal to one of `shown` replaced by that one; `shown` itself when all are. */
function keepEqual<T>(shown: T[] | null, next: T[], key: (x: T) => string, same: (a: T, b: T) => boolean): T[] {
  if (!shown || shown === next || !Array.isArray(next)) return next;
  const byKey = new Map<string, T>();
  for (const x of shown) byKey.set(key(x), x);
  let all = shown.length === next.length;
  const out = next.map((x, i) => {
    const old = byKey.get(key(x));
    if (old !== undefined && same(old, x)) {
      if (shown[i] !== old) all = false;
      return old;
    }
    all = false;
    return x;
  });
  return all ? shown : out;
}

const summaryKey = (m: MessageSummary) => `${m.uid}\n${m.folder}\n${m.account}`;
const folderRowKey = (r: FolderRow) => `${r.name}\n${r.account}`;

export function keepEqualSummaries(shown: MessageSummary[] | null, next: MessageSummary[]): MessageSummary[] {
  return keepEqual(shown, next, summaryKey, sameSummary);
}

export function keepEqualFolderRows(shown: FolderRow[], next: FolderRow[]): FolderRow[] {
  return keepEqual(shown, next, folderRowKey, sameFolderRow);
}

export function keepEqualWatched(shown: WatchedMap, next: WatchedMap): WatchedMap {
  if (typeof next !== "object" || next === null) return next;
  const a = Object.keys(shown);
  const b = Object.keys(next);
  if (a.length !== b.length) return next;
  for (const k of b) {
    const x = shown[k];
    const y = next[k];
    if (!Array.isArray(x) || !Array.isArray(y) || x.length !== y.length || x.some((f, i) => f !== y[i])) return next;
  }
  return shown;
}
