import { describe, expect, it } from "vitest";
import { afterSave, signOut } from "../../src/accounts/procedures";
import { initialState, type AppState } from "../../src/state/app_state";
import { openAccountSettings } from "../../src/state/requests";
import { createRuntime } from "../../src/state/runtime";
import type { AccountConfig } from "../../src/state/types";
import { account, deferred, fakeHost, message, row, settle } from "../support/fake_host";

const A = "a@x.org";
const B = "b@x.org";

function runtime(state: Partial<AppState>, answers: Record<string, unknown> = {}) {
  const fake = fakeHost({ list_cached: [], sync_folder: [], list_folders: [], get_watched_folders: {}, ...answers });
  const rt = createRuntime(fake.host, { ...initialState(), firstSyncPending: false, ...state });
  return { rt, fake };
}

describe("after a save", () => {
  const dialog = { account: null, mandatory: false, notice: null };
  it.each([
    ["a new account: its INBOX", null, "new@x.org", true, { account: "new@x.org", folder: "INBOX" }, true],
    ["the current account under a changed e-mail: the new INBOX", A, "a2@x.org", true, { account: "a2@x.org", folder: "INBOX" }, true],
    ["the current account, same e-mail: folder kept and re-read", A, A, true, { account: A, folder: "Sent" }, true],
    ["another account: folder kept", B, B, true, { account: A, folder: "Sent" }, false],
    ["a late success after its form went away: folder kept, dialog stays", null, "new@x.org", false, { account: A, folder: "Sent" }, false],
  ])("%s", async (_name, requestEmail, saved, shown, current, selects) => {
    const { rt, fake } = runtime(
      { accounts: [account(A), account(B)], current: { account: A, folder: "Sent" }, accountDialog: dialog },
      { list_accounts: [account(A), account(B), account(saved)] },
    );
    await afterSave(rt, { requestEmail, shown: () => shown }, saved);
    const s = rt.store.get();
    expect(s.accountDialog).toBe(shown ? null : dialog);
    expect(s.current).toEqual(current);
    expect(s.accounts.map((a) => a.email)).toContain(saved);
    expect(fake.names()).toContain("list_folders");
    expect(fake.names().includes("sync_folder")).toBe(selects);
  });
});

describe("sign-out", () => {
  it("of the only account: lists empty, the mandatory dialog for a new account", async () => {
    const { rt, fake } = runtime(
      {
        accounts: [account(A)],
        current: { account: A, folder: "INBOX" },
        folderRows: [row(A, "INBOX")],
        messages: [message(A, "INBOX", 1)],
        selectedMessage: { account: A, folder: "INBOX", uid: 1 },
        searchText: "hello",
        banner: "Couldn't sync with the server: x",
        signOutConfirmation: A,
        accountDialog: { account: account(A), mandatory: false, notice: null },
        view: "tasks",
      },
      { list_accounts: [], list_folders: [row(A, "INBOX")] },
    );
    await signOut(rt, A);
    const s = rt.store.get();
    expect(fake.calls[0]).toEqual({ cmd: "sign_out", args: { account: A } });
    expect(s).toMatchObject({
      signOutConfirmation: null,
      accounts: [],
      folderRows: [],
      messages: [],
      selectedMessage: null,
      searchText: "",
      banner: null,
      current: { account: "", folder: "INBOX" },
      view: "mail",
      accountDialog: { account: null, mandatory: true, notice: null },
    });
  });

  it.each([
    ["the other account's folder shown: kept", { account: B, folder: "Sent" }, { account: B, folder: "Sent" }],
    ["its own folder shown: the first account's INBOX", { account: A, folder: "Sent" }, { account: B, folder: "INBOX" }],
  ])("of one of two, %s", async (_name, current, after) => {
    const selected = { account: B, folder: "Sent", uid: 3 };
    const { rt } = runtime(
      { accounts: [account(A), account(B)], current, selectedMessage: current.account === B ? selected : null },
      { list_accounts: [account(B)] },
    );
    await signOut(rt, A);
    await settle();
    expect(rt.store.get().current).toEqual(after);
    if (current.account === B) expect(rt.store.get().selectedMessage).toEqual(selected);
    expect(rt.store.get().accountDialog).toBeNull();
  });

  it("a failure shows in the banner and changes nothing else", async () => {
    const request = { account: account(A), mandatory: false, notice: null };
    const { rt, fake } = runtime(
      { accounts: [account(A)], current: { account: A, folder: "INBOX" }, accountDialog: request, signOutConfirmation: A },
      {
        sign_out: () => {
          throw { kind: "keyring", message: "locked" };
        },
      },
    );
    await signOut(rt, A);
    expect(rt.store.get()).toMatchObject({ banner: "Couldn't sign out: locked", accountDialog: request, signOutConfirmation: null });
    expect(fake.names()).toEqual(["sign_out"]);
  });
});

describe("opening for settings", () => {
  it("only the latest trigger's re-read may open the dialog", async () => {
    const first = deferred<AccountConfig[]>();
    let n = 0;
    const { rt } = runtime({}, { list_accounts: () => (++n === 1 ? first.promise : [account(A), account(B)]) });
    const a = openAccountSettings(rt, A);
    await openAccountSettings(rt, B);
    expect(rt.store.get().accountDialog?.account?.email).toBe(B);
    first.resolve([account(A), account(B)]);
    await a;
    expect(rt.store.get().accountDialog?.account?.email).toBe(B);
  });

  it("opens nothing when the e-mail is no longer listed", async () => {
    const { rt } = runtime({}, { list_accounts: [account(B)] });
    await openAccountSettings(rt, A);
    expect(rt.store.get().accountDialog).toBeNull();
  });
});
