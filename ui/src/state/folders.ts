import { toCommandError } from "../host";
import type { Runtime } from "./runtime";
import { sameFolder, watchedList } from "./derived";
import type { Folder, FolderRow, MessageSummary, WatchedMap } from "./types";
import { rereadAccounts } from "./accounts";
import { requestAccountDialog, requestReauthentication } from "./requests";
import { keepEqualFolderRows, keepEqualSummaries, keepEqualWatched } from "./lists";

// The folder procedures: selection, sync, reload and the watch toggle. Each answer is applied only
// when the folder it answers is still current at the moment it arrives.

function isCurrent(rt: Runtime, folder: Folder): boolean {
  return sameFolder(rt.store.get().current, folder);
}

export async function selectFolder(rt: Runtime, target: Folder): Promise<void> {
  const folder = { account: target.account, folder: target.folder };
  // Asked before the state changes: the core reads the cache while the page redraws.
  const cached = rt.host.invoke<MessageSummary[]>("list_cached", { ...folder });
  rt.store.set({
    current: folder,
    view: "mail",
    searchText: "",
    searchResults: null,
    searchFailure: null,
    selectedMessage: null,
    messages: null,
  });
  try {
    const list = await cached;
    if (isCurrent(rt, folder) && list.length > 0) rt.store.set({ messages: list });
  } catch (e) {
    console.error("could not read cache", e);
  }
  await syncFolder(rt);
}

export async function syncFolder(rt: Runtime): Promise<void> {
  const folder = rt.store.get().current;
  if (folder.account === "") return;
  rt.store.set((s) => ({ syncsRunning: s.syncsRunning + 1, banner: null }));
  try {
    const list = await rt.host.invoke<MessageSummary[]>("sync_folder", { ...folder });
    if (isCurrent(rt, folder)) rt.store.set((s) => ({ messages: keepEqualSummaries(s.messages, list) }));
    await reloadFolders(rt);
  } catch (e) {
    // A list still unset would say "Loading…" for ever; the banner or the dialog tells what failed.
    if (isCurrent(rt, folder) && rt.store.get().messages === null) rt.store.set({ messages: [] });
    await syncFailed(rt, folder, e);
  } finally {
    rt.store.set((s) => ({ syncsRunning: s.syncsRunning - 1, firstSyncPending: false }));
  }
}

async function syncFailed(rt: Runtime, folder: Folder, e: unknown): Promise<void> {
  const error = toCommandError(e);
  if (error.kind === "auth") {
    await requestReauthentication(rt, folder.account);
  } else if (error.kind === "needs_setup") {
    const accounts = await rereadAccounts(rt);
    const account = accounts.find((a) => a.email === folder.account) ?? null;
    requestAccountDialog(rt, { account, mandatory: accounts.length === 0, notice: null });
  } else {
    rt.store.set({ banner: `Couldn't sync with the server: ${error.message}` });
  }
}

/** Folder rows and watched map, side by side; a failure keeps what was there. */
export async function reloadFolders(rt: Runtime): Promise<void> {
  const rows = rt.host.invoke<FolderRow[]>("list_folders").then(
    (folderRows) => rt.store.set((s) => ({ folderRows: keepEqualFolderRows(s.folderRows, folderRows) })),
    (e) => console.error("could not list folders", e),
  );
  const watched = rt.host.invoke<WatchedMap>("get_watched_folders").then(
    (map) => rt.store.set((s) => ({ watched: keepEqualWatched(s.watched, map) })),
    (e) => console.error("could not read watched folders", e),
  );
  await Promise.all([rows, watched]);
}

export async function toggleWatch(rt: Runtime, folder: Folder): Promise<void> {
  const watched = !watchedList(rt.store.get(), folder.account).includes(folder.folder);
  try {
    await rt.host.invoke("set_folder_watched", { account: folder.account, folder: folder.folder, watched });
    const map = await rt.host.invoke<WatchedMap>("get_watched_folders");
    rt.store.set({ watched: map });
  } catch (e) {
    rt.store.set({ banner: `Couldn't change notifications: ${toCommandError(e).message}` });
  }
}

/** The current folder's cached list, even an empty one. */
export async function reloadList(rt: Runtime): Promise<void> {
  const folder = rt.store.get().current;
  if (folder.account === "") return;
  try {
    const list = await rt.host.invoke<MessageSummary[]>("list_cached", { ...folder });
    if (isCurrent(rt, folder)) rt.store.set((s) => ({ messages: keepEqualSummaries(s.messages, list) }));
  } catch (e) {
    console.error("could not read cache", e);
  }
}

export async function rerunSearch(rt: Runtime): Promise<void> {
  const query = rt.store.get().searchText.trim();
  if (query === "") return;
  try {
    const results = await rt.host.invoke<MessageSummary[]>("search_messages", { query });
    if (rt.store.get().searchText.trim() === query) {
      rt.store.set((s) => ({ searchResults: keepEqualSummaries(s.searchResults, results), searchFailure: null }));
    }
  } catch (e) {
    console.error("search failed", e);
    // Earlier results stay; the failure shows only while the query has none yet.
    if (rt.store.get().searchText.trim() === query) {
      rt.store.set({ searchFailure: { query, message: toCommandError(e).message } });
    }
  }
}

export async function markAllRead(rt: Runtime): Promise<void> {
  const folder = rt.store.get().current;
  try {
    const list = await rt.host.invoke<MessageSummary[]>("mark_all_read", { ...folder });
    if (isCurrent(rt, folder)) rt.store.set((s) => ({ messages: keepEqualSummaries(s.messages, list) }));
    await reloadFolders(rt);
  } catch (e) {
    rt.store.set({ banner: `Couldn't mark all as read: ${toCommandError(e).message}` });
  }
}
