import { toCommandError } from "../host";
import { rereadAccounts } from "../state/accounts";
import { reloadFolders, selectFolder } from "../state/folders";
import { closeComposerOf } from "../mail/composerProcedures";
import { requestAccountDialog } from "../state/requests";
import type { Runtime } from "../state/runtime";

// What the page does after the account dialog saved, and around `sign_out`.

/** The form a save came from: the e-mail its request named, and whether it is still shown. */
export interface SavingForm {
  requestEmail: string | null;
  shown(): boolean;
}

/**
 * After a save that succeeded. A late success, once its form is gone, still re-reads the accounts
 * and reloads the folders, since nothing else would show the account; it leaves the dialog alone.
 */
export async function afterSave(rt: Runtime, form: SavingForm, email: string): Promise<void> {
  const shown = form.shown();
  if (shown) rt.store.set({ accountDialog: null });
  await rereadAccounts(rt);
  const reload = reloadFolders(rt);
  if (shown) {
    const current = rt.store.get().current;
    if (form.requestEmail === null || current.account === form.requestEmail) {
      const folder = email === form.requestEmail ? current.folder : "INBOX";
      await selectFolder(rt, { account: email, folder });
    }
  }
  await reload;
}

export async function signOut(rt: Runtime, email: string): Promise<void> {
  rt.store.set({ signOutConfirmation: null });
  try {
    await rt.host.invoke("sign_out", { account: email });
  } catch (e) {
    rt.store.set({ banner: `Couldn't sign out: ${toCommandError(e).message}` });
    return;
  }
  const selected = rt.store.get().selectedMessage;
  rt.store.set({
    accountDialog: null,
    selectedMessage: selected?.account === email ? null : selected,
    searchText: "",
    searchResults: null,
    searchFailure: null,
    banner: null,
  });
  closeComposerOf(rt, email);
  const accounts = await rereadAccounts(rt);
  await reloadFolders(rt);
  if (accounts.length === 0) {
    rt.store.set({ current: { account: "", folder: "INBOX" }, view: "mail", messages: [], folderRows: [] });
    requestAccountDialog(rt, { account: null, mandatory: true, notice: null });
  } else if (rt.store.get().current.account === email) {
    await selectFolder(rt, { account: accounts[0].email, folder: "INBOX" });
  }
}
