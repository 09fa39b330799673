import { toCommandError } from "../host";
import type { AppState } from "./app_state";
import { accountRows } from "./derived";
import { reloadFolders, reloadList, rerunSearch } from "./folders";
import { showToast } from "./page";
import type { Runtime } from "./runtime";
import type { FolderRole, MessageAddress, MessageSummary } from "./types";

// The message list's procedures: read marks, deletion and the requests of the message menu.

export function sameMessage(a: MessageAddress, b: MessageAddress): boolean {
  return a.account === b.account && a.folder === b.folder && a.uid === b.uid;
}

export function addressOf(m: MessageAddress): MessageAddress {
  return { account: m.account, folder: m.folder, uid: m.uid };
}

/** The role of the message's own folder; none when no row matches. */
export function messageFolderRole(s: AppState, m: MessageAddress): FolderRole {
  return accountRows(s.folderRows, m.account).find((r) => r.name === m.folder)?.role ?? null;
}

/** The list with the message changed or dropped; the same list when that changes nothing. */
function edit(list: MessageSummary[] | null, m: MessageAddress, change: (x: MessageSummary) => MessageSummary | null) {
  if (!list) return list;
  let changed = false;
  const out: MessageSummary[] = [];
  for (const x of list) {
    const next = sameMessage(x, m) ? change(x) : x;
    if (next !== x) changed = true;
    if (next) out.push(next);
  }
  return changed ? out : list;
}

/** Sets the unread flag of a message in the message list and the search results alike. */
export function setUnread(rt: Runtime, m: MessageAddress, unread: boolean): void {
  const change = (x: MessageSummary) => (x.unread === unread ? x : { ...x, unread });
  rt.store.set((s) => ({ messages: edit(s.messages, m, change), searchResults: edit(s.searchResults, m, change) }));
}

/** Shows the mark at once; a failure turns it back and says why. */
export async function markRead(rt: Runtime, m: MessageAddress, read: boolean): Promise<void> {
  setUnread(rt, m, !read);
  try {
    await rt.host.invoke("set_read", { ...addressOf(m), read });
    await reloadFolders(rt);
  } catch (e) {
    setUnread(rt, m, read);
    rt.store.set({ banner: `Couldn't mark as ${read ? "read" : "unread"}: ${toCommandError(e).message}` });
  }
}

/** The reader opened the message, which the core marked read: the lists and counts follow. */
export async function messageOpened(rt: Runtime, m: MessageAddress): Promise<void> {
  setUnread(rt, m, false);
  await reloadFolders(rt);
}

/** Trash asks first; elsewhere the message goes at once. */
export function requestDelete(rt: Runtime, m: MessageAddress): void {
  if (messageFolderRole(rt.store.get(), m) === "trash") rt.store.set({ deleteConfirmation: addressOf(m) });
  else void deleteMessage(rt, m);
}

export async function deleteMessage(rt: Runtime, m: MessageAddress): Promise<void> {
  const drop = () => null;
  rt.store.set((s) => ({
    messages: edit(s.messages, m, drop),
    searchResults: edit(s.searchResults, m, drop),
    selectedMessage: s.selectedMessage && sameMessage(s.selectedMessage, m) ? null : s.selectedMessage,
  }));
  try {
    const permanent = await rt.host.invoke<boolean>("delete_message", { ...addressOf(m) });
    showToast(rt, permanent ? "Deleted permanently" : "Moved to Trash");
  } catch (e) {
    rt.store.set({ banner: `Couldn't delete the message: ${toCommandError(e).message}` });
  }
  await Promise.all([reloadList(rt), rerunSearch(rt), reloadFolders(rt)]);
}

export function requestCreateTask(rt: Runtime, m: MessageAddress): void {
  rt.store.set({ createTask: addressOf(m) });
}

/** The Delete key deletes the selected message only when nothing else would take the key. */
export function deleteKeyApplies(s: AppState, target: EventTarget | null): boolean {
  if (s.view !== "mail" || !s.selectedMessage) return false;
  if (s.composer || s.accountDialog || s.deleteConfirmation || s.createTask || s.tasksSettingsRequest) return false;
  if (s.signOutConfirmation) return false;
  const el = target as Partial<Element> | null;
  return !(typeof el?.closest === "function" && el.closest("input, textarea"));
}
