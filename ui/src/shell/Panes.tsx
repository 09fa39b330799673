import { ListPane } from "../mail/ListPane";
import { Reader } from "../mail/Reader";
import { Sidebar } from "../mail/Sidebar";
import { TasksPanes } from "../tasks/TasksView";
import { useAppState, usePage } from "./context";

function ReaderPane({ narrow }: { narrow: boolean }) {
  const { history } = usePage();
  const selected = useAppState((s) => s.selectedMessage);
  if (!selected) return <p className="empty-pane">Select a message to read it.</p>;
  return (
    <>
      {narrow && (
        <button type="button" className="back" onClick={() => history.back()}>
          ← Back
        </button>
      )}
      <Reader message={selected} />
    </>
  );
}

export function Panes({ narrow }: { narrow: boolean }) {
  const view = useAppState((s) => s.view);
  return (
    <div className="panes">
      <nav className="pane sidebar" aria-label="Folders">
        <Sidebar />
      </nav>
      {view === "tasks" ? (
        <TasksPanes narrow={narrow} />
      ) : (
        <>
          <section className="pane list-pane" aria-label="Message list">
            <ListPane />
          </section>
          <section className="pane reader-pane" aria-label="Reader">
            <ReaderPane narrow={narrow} />
          </section>
        </>
      )}
    </div>
  );
}
