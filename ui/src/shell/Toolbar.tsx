import type { ReactNode } from "react";
import { currentFolderRow, newInInbox, searching, severalAccounts, syncing } from "../state/derived";
import { syncFolder } from "../state/folders";
import { openNewMessage, refreshTasks } from "../state/requests";
import { useAppState, usePage } from "./context";
import { FolderDropDown } from "./FolderDropDown";
import { MoreMenu } from "./MoreMenu";

// Fields picked one by one: the search field writes to the state on every keystroke, and
// these redraw only when what they show changes.
function Title() {
  const view = useAppState((s) => s.view);
  const isSearch = useAppState(searching);
  const display = useAppState((s) => currentFolderRow(s)?.display ?? "Inbox");
  const newCount = useAppState(newInInbox);
  const account = useAppState((s) => (severalAccounts(s) ? s.current.account : null));
  if (view === "tasks") return <h1 className="title">Tasks</h1>;
  if (isSearch) return <h1 className="title">Search</h1>;
  return (
    <>
      <h1 className="title">{display}</h1>
      {newCount > 0 && <span className="badge" role="status">{newCount} new</span>}
      {account !== null && <span className="toolbar-account">{account}</span>}
    </>
  );
}

function Actions() {
  const { rt } = usePage();
  const noAccount = useAppState((s) => s.accounts.length === 0);
  const tasksView = useAppState((s) => s.view === "tasks");
  const busy = useAppState(syncing);
  return (
    <div className="toolbar-actions">
      <button type="button" className="primary" disabled={noAccount} onClick={() => openNewMessage(rt)}>
        New message
      </button>
      {tasksView ? (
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
