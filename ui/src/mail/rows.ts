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

/**
 * The row's accessible name. It stands as an attribute because the engine leaves the text of rows
 * skipped for being out of view out of its accessibility tree.
 */
export function rowName(m: MessageSummary, recipients: boolean, chip: string | null, date: string): string {
  const parts = [senderText(m, recipients), m.subject || "(no subject)"];
  if (chip !== null) parts.push(chip);
  if (date !== "") parts.push(date);
  if (m.unread) parts.push("unread");
  return parts.join(", ");
}

/** The folder a search result lives in: its display name, and its account with several. */
export function folderChip(folderRows: FolderRow[], several: boolean, m: MessageSummary): string {
  const row = folderRows.find((r) => r.account === m.account && r.name === m.folder);
  const name = row?.display ?? m.folder;
  return several ? `${name} · ${m.account}` : name;
}

export { sameSummary } from "../state/lists";
