import type { Runtime } from "./runtime";
import type { AccountConfig } from "./types";

/** The account list from the core; a failure counts as no account. */
export async function rereadAccounts(rt: Runtime): Promise<AccountConfig[]> {
  let accounts: AccountConfig[];
  try {
    accounts = await rt.host.invoke<AccountConfig[]>("list_accounts");
  } catch (e) {
    console.error("could not list accounts", e);
    accounts = [];
  }
  rt.store.set({ accounts });
  return accounts;
}
