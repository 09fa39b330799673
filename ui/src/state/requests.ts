import type { AccountDialogRequest } from "./app_state";
import type { Runtime } from "./runtime";
import { rereadAccounts } from "./accounts";
import { emptyDraft } from "./types";

// Requests that screens make of each other through the state: the dialogs render from them.

// Each request for the dialog counts; a re-read that answers after a later request opens nothing.
const dialogTriggers = new WeakMap<Runtime, number>();

function nextTrigger(rt: Runtime): number {
  const n = (dialogTriggers.get(rt) ?? 0) + 1;
  dialogTriggers.set(rt, n);
  return n;
}

export function requestAccountDialog(rt: Runtime, request: AccountDialogRequest): void {
  nextTrigger(rt);
  rt.store.set({ accountDialog: request });
}

function reauthenticationNotice(email: string, auth: string): string {
  const detail =
    auth === "google"
      ? "Google no longer accepts Quillmere's sign-in (it may have been revoked). Sign in with Google again."
      : "The server rejected your saved password. It may have been revoked. Enter a new app password.";
  return `${email}: ${detail}`;
}

/** Opens the account's settings; nothing opens when the re-read no longer lists the e-mail. */
export async function openAccountSettings(rt: Runtime, email: string): Promise<void> {
  const trigger = nextTrigger(rt);
  const account = (await rereadAccounts(rt)).find((a) => a.email === email);
  if (account && dialogTriggers.get(rt) === trigger) requestAccountDialog(rt, { account, mandatory: false, notice: null });
}

export async function requestReauthentication(rt: Runtime, email: string): Promise<void> {
  const trigger = nextTrigger(rt);
  const account = (await rereadAccounts(rt)).find((a) => a.email === email);
  if (account && dialogTriggers.get(rt) === trigger) {
    requestAccountDialog(rt, { account, mandatory: false, notice: reauthenticationNotice(email, account.auth) });
  }
}

export function requestSignOut(rt: Runtime, email: string): void {
  rt.store.set({ signOutConfirmation: email });
}

export function openTasksView(rt: Runtime, task: string | null = null): void {
  rt.store.set({ view: "tasks", selectedTask: task });
}

export function requestTasksSettings(rt: Runtime, notice: string | null = null): void {
  // Nothing to edit when the settings could not be loaded at start.
  if (rt.store.get().tasksSettings) rt.store.set({ tasksSettingsRequest: { notice } });
}

export function refreshTasks(rt: Runtime): void {
  rt.store.set((s) => ({ refreshKey: s.refreshKey + 1 }));
}

/** "New message": the empty draft for the current folder's account, else the first account. */
export function openNewMessage(rt: Runtime): void {
  const s = rt.store.get();
  const account = s.accounts.some((a) => a.email === s.current.account) ? s.current.account : s.accounts[0]?.email;
  if (account !== undefined) rt.store.set({ composer: { draft: emptyDraft(account), note: null }, composerFrom: null });
}
