import type { AppState } from "../state/app_state";
import { accountRows, watchedList } from "../state/derived";
import type { FolderRow } from "../state/types";

export interface FolderOption {
  value: string;
  label: string;
}

export interface FolderGroup {
  account: string;
  options: FolderOption[];
}

export const TASKS_OPTION = "tasks";

export function folderValue(account: string, folder: string): string {
  return JSON.stringify([account, folder]);
}

function label(s: Pick<AppState, "watched">, row: FolderRow): string {
  const indent = "\u00a0\u00a0".repeat(row.depth);
  const count = row.unread > 0 && row.role !== "sent" && row.role !== "trash" ? ` (${row.unread})` : "";
  const bell = row.name !== "INBOX" && watchedList(s, row.account).includes(row.name) ? " 🔔" : "";
  return `${indent}${row.display}${count}${bell}`;
}

/** The narrow layout's folder choices: each account's rows, in account-list order. */
export function folderGroups(s: Pick<AppState, "accounts" | "folderRows" | "watched">): FolderGroup[] {
  return s.accounts.map(({ email }) => ({
    account: email,
    options: accountRows(s.folderRows, email).map((row) => ({
      value: folderValue(row.account, row.name),
      label: label(s, row),
    })),
  }));
}
