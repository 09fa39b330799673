import type { ReactNode } from "react";
import { currentFolderRow, searching, severalAccounts, syncing, unreadInList } from "../state/derived";
import { syncFolder } from "../state/folders";
import { openNewMessage, refreshTasks } from "../state/requests";
import { useAppState, usePage } from "./context";
import { FolderDropDown } from "./FolderDropDown";
import { MoreMenu } from "./MoreMenu";

function Title() {
  const state = useAppState((s) => s);
  if (state.view === "tasks") return <h1 className="title">Tasks</h1>;
  if (searching(state)) return <h1 className="title">Search</h1>;
  const row = currentFolderRow(state);
  const unread = unreadInList(state);
  return (
    <>
      <h1 className="title">{row?.display ?? "Inbox"}</h1>
      {row?.role === "inbox" && unread > 0 && <span className="badge">{unread} new</span>}
      {severalAccounts(state) && <span className="toolbar-account">{state.current.account}</span>}
    </>
  );
}

function Actions() {
  const { rt } = usePage();
  const state = useAppState((s) => s);
  const busy = syncing(state);
  return (
    <div className="toolbar-actions">
      <button type="button" className="primary" disabled={state.accounts.length === 0} onClick={() => openNewMessage(rt)}>
        New message
      </button>
      {state.view === "tasks" ? (
        <button type="button" className="ghost" onClick={() => refreshTasks(rt)}>
          Refresh
        </button>
      ) : (
        <button type="button" className="ghost" disabled={busy} onClick={() => void syncFolder(rt)}>
          {busy ? "Syncing…" : "Refresh"}
        </button>
      )}
      <MoreMenu />
    </div>
  );
}

export function Toolbar({ narrow, search }: { narrow: boolean; search: ReactNode }) {
  const view = useAppState((s) => s.view);
  return (
    <header className="toolbar">
      {narrow ? <FolderDropDown /> : <Title />}
      {/* Narrow, the Tasks view has no search field at all; wide, it only hides it. */}
      {!(narrow && view === "tasks") && search}
      <Actions />
    </header>
  );
}
