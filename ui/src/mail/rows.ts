import type { FolderRole, FolderRow, MessageSummary } from "../state/types";

// What a message row shows, apart from the date form.

/** Sent and Drafts show recipients, except in search results. */
export function recipientMode(searchingNow: boolean, role: FolderRole): boolean {
  return !searchingNow && (role === "sent" || role === "drafts");
}

export function senderText(m: MessageSummary, recipients: boolean): string {
  if (recipients) return `To: ${m.toDisplay || "(no recipients)"}`;
  return m.fromName || m.fromAddress || "(unknown sender)";
}

export { currentRole } from "../state/derived";

/** The folder a search result lives in: its display name, and its account with several. */
export function folderChip(folderRows: FolderRow[], several: boolean, m: MessageSummary): string {
  const row = folderRows.find((r) => r.account === m.account && r.name === m.folder);
  const name = row?.display ?? m.folder;
  return several ? `${name} · ${m.account}` : name;
}

export { sameSummary } from "../state/lists";
