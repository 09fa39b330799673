import { toCommandError } from "../host";
import type { Runtime } from "./runtime";
import { sameFolder, somethingOpen, unreadTotal } from "./derived";
import { rereadAccounts } from "./accounts";
import { reloadFolders, reloadList, rerunSearch, selectFolder } from "./folders";
import { requestAccountDialog, requestReauthentication } from "./requests";
import type { ImageTrust, MessageAddress, TasksSettings } from "./types";

// The page runtime: start-up, the core's events, the title and tray count, the history entry of
// an open message or task, and the toast's timer.

/** The start-up calls, in order; the wrapper sends them all once app_ready has answered. */
export async function startPage(rt: Runtime): Promise<void> {
  const { invoke } = rt.host;
  const accounts = rereadAccounts(rt);
  const tasks = invoke<TasksSettings>("get_tasks_settings").then(
    (tasksSettings) => rt.store.set({ tasksSettings }),
    (e) => console.error("could not load Tasks settings", e),
  );
  const trust = invoke<ImageTrust>("get_image_trust").then(
    (imageTrust) => rt.store.set({ imageTrust }),
    (e) => console.error("could not load image trust settings", e),
  );
  const folders = reloadFolders(rt);
  const list = await accounts;
  if (list.length > 0) {
    await selectFolder(rt, { account: list[0].email, folder: "INBOX" });
  } else {
    rt.store.set({ firstSyncPending: false, messages: [] });
    requestAccountDialog(rt, { account: null, mandatory: true, notice: null });
  }
  await Promise.all([tasks, trust, folders]);
}

export function openMessage(rt: Runtime, address: MessageAddress): void {
  const target = { account: address.account, folder: address.folder };
  if (!sameFolder(rt.store.get().current, target)) void selectFolder(rt, target);
  rt.store.set({ selectedMessage: { account: address.account, folder: address.folder, uid: address.uid } });
}

export async function openByMessageId(rt: Runtime, messageId: string): Promise<void> {
  let found: MessageAddress | null;
  try {
    found = await rt.host.invoke<MessageAddress | null>("find_message", { messageId });
  } catch (e) {
    rt.store.set({ banner: `Couldn't look up the email: ${toCommandError(e).message}` });
    return;
  }
  if (!found) {
    showToast(rt, "This email isn't in the local cache (it may be in another mailbox or deleted).");
    return;
  }
  const s = rt.store.get();
  const target = { account: found.account, folder: found.folder };
  if (!sameFolder(s.current, target) || s.view !== "mail") void selectFolder(rt, target);
  rt.store.set({ selectedMessage: { account: found.account, folder: found.folder, uid: found.uid } });
}

export async function onMailChanged(rt: Runtime): Promise<void> {
  await Promise.all([reloadList(rt), reloadFolders(rt), rerunSearch(rt)]);
}

async function onNotificationTap(rt: Runtime, id: unknown): Promise<void> {
  try {
    const target = await rt.host.invoke<MessageAddress | null>("notification_target", { id });
    if (target) openMessage(rt, target);
  } catch (e) {
    console.error("notification target:", e);
  }
}

/** The core's events and the notification tap, for the life of the page. */
export function subscribeEvents(rt: Runtime, target: EventTarget = window): void {
  rt.host.listen("mail-changed", () => void onMailChanged(rt));
  rt.host.listen<string>("auth-failed", (email) => void requestReauthentication(rt, email));
  rt.host.listen<MessageAddress>("open-message", (address) => openMessage(rt, address));
  target.addEventListener("notification-tap", (e) => void onNotificationTap(rt, (e as CustomEvent).detail));
}

/** Keeps the window title and the tray in step with the unread total; pushes once at start. */
export function syncUnreadTotal(rt: Runtime): void {
  let last: number | null = null;
  const push = () => {
    const n = unreadTotal(rt.store.get());
    if (n === last) return;
    last = n;
    rt.host.setTitle(n > 0 ? `Quillmere (${n})` : "Quillmere").catch((e) => console.error("setTitle failed", e));
    rt.host.invoke("set_unread_count", { count: n }).catch((e) => console.error("tray update failed", e));
  };
  rt.store.subscribe(push);
  push();
}

export interface PageHistory {
  /** The back request of the screens. */
  back(): void;
}

/** One history entry while a message or task is open; any step back closes it. */
export function installHistory(rt: Runtime, win: Window = window): PageHistory {
  let pushed = false;
  const clear = () => rt.store.set({ selectedMessage: null, selectedTask: null });
  rt.store.subscribe(() => {
    const open = somethingOpen(rt.store.get());
    if (open && !pushed) {
      win.history.pushState({ reader: true }, "");
      pushed = true;
    } else if (!open) {
      pushed = false;
    }
  });
  win.addEventListener("popstate", clear);
  return {
    back() {
      if (pushed) win.history.back();
      else clear();
    },
  };
}

const TOAST_MS = 3000;
const toastTimers = new WeakMap<Runtime, ReturnType<typeof setTimeout>>();

/** Shows a toast for 3 s; the same text again does not extend it, another one restarts the time. */
export function showToast(rt: Runtime, text: string): void {
  if (rt.store.get().toast === text) return;
  clearTimeout(toastTimers.get(rt));
  rt.store.set({ toast: text });
  toastTimers.set(
    rt,
    setTimeout(() => rt.store.set({ toast: null }), TOAST_MS),
  );
}
