import type { AppState } from "./app_state";
import type { AccountConfig, Folder, FolderRole, FolderRow, MessageSummary } from "./types";

// Values computed from the state; pure, so components and procedures agree on them.

export function syncing(s: AppState): boolean {
  return s.firstSyncPending || s.syncsRunning > 0;
}

export function severalAccounts(s: Pick<AppState, "accounts">): boolean {
  return s.accounts.length >= 2;
}

export function currentAccount(s: AppState): AccountConfig | null {
  return s.accounts.find((a) => a.email === s.current.account) ?? null;
}

/** An account whose folder list was never fetched reads as one Inbox row. */
export function syntheticInbox(account: string): FolderRow {
  return { account, name: "INBOX", display: "Inbox", role: "inbox", depth: 0, unread: 0 };
}

export function accountRows(rows: FolderRow[], account: string): FolderRow[] {
  const own = rows.filter((r) => r.account === account);
  return own.length > 0 ? own : [syntheticInbox(account)];
}

export function sameFolder(a: Folder, b: Folder): boolean {
  return a.account === b.account && a.folder === b.folder;
}

export function currentFolderRow(s: AppState): FolderRow | null {
  const { account, folder } = s.current;
  return accountRows(s.folderRows, account).find((r) => r.name === folder) ?? null;
}

/** The current folder's role; with no row, INBOX counts as the inbox. */
export function currentRole(s: AppState): FolderRole {
  const row = currentFolderRow(s);
  if (row) return row.role;
  return s.current.folder === "INBOX" ? "inbox" : null;
}

/** The n of the toolbar's "{n} new" badge: the unread in list while the inbox is shown. */
export function newInInbox(s: AppState): number {
  return currentRole(s) === "inbox" ? unreadInList(s) : 0;
}

/** The current folder's display name, or its raw name when no row matches. */
export function folderDisplay(s: AppState): string {
  return currentFolderRow(s)?.display ?? s.current.folder;
}

export function unreadIn(list: MessageSummary[] | null): number {
  return list ? list.filter((m) => m.unread).length : 0;
}

export function unreadInList(s: AppState): number {
  return unreadIn(s.messages);
}

export function unreadTotal(s: AppState): number {
  let total = 0;
  for (const { email } of s.accounts) {
    const inbox = s.folderRows.find((r) => r.account === email && r.role === "inbox");
    if (inbox) total += inbox.unread;
    else if (s.current.account === email && s.current.folder === "INBOX") total += unreadInList(s);
  }
  return total;
}

export function somethingOpen(s: AppState): boolean {
  return s.view === "tasks" ? s.selectedTask !== null : s.selectedMessage !== null;
}

/** Watched lists as the toggles read them: a missing account counts as INBOX alone. */
export function watchedList(s: Pick<AppState, "watched">, account: string): string[] {
  return s.watched[account] ?? ["INBOX"];
}

export function isWatched(s: Pick<AppState, "watched">, folder: Folder): boolean {
  return folder.folder !== "INBOX" && (s.watched[folder.account] ?? []).includes(folder.folder);
}

export function searching(s: AppState): boolean {
  return s.searchText.trim() !== "";
}
