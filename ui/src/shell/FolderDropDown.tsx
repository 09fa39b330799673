import { useMemo } from "react";
import { selectFolder } from "../state/folders";
import { openTasksView } from "../state/requests";
import { severalAccounts } from "../state/derived";
import { useAppState, usePage } from "./context";
import { TASKS_OPTION, folderGroups, folderValue } from "./folder_options";

export function FolderDropDown() {
  const { rt } = usePage();
  const accounts = useAppState((s) => s.accounts);
  const folderRows = useAppState((s) => s.folderRows);
  const watched = useAppState((s) => s.watched);
  const chosen = useAppState((s) => (s.view === "tasks" ? TASKS_OPTION : folderValue(s.current.account, s.current.folder)));
  const groups = useMemo(() => folderGroups({ accounts, folderRows, watched }), [accounts, folderRows, watched]);
  const choose = (value: string) => {
    if (value === TASKS_OPTION) {
      openTasksView(rt);
      return;
    }
    const [account, folder] = JSON.parse(value) as [string, string];
    void selectFolder(rt, { account, folder });
  };
  const options = (g: (typeof groups)[number]) =>
    g.options.map((o) => (
      <option key={o.value} value={o.value}>
        {o.label}
      </option>
    ));
  return (
    <select className="folder-select" aria-label="Folder" value={chosen} onChange={(e) => choose(e.target.value)}>
      {severalAccounts({ accounts })
        ? groups.map((g) => (
            <optgroup key={g.account} label={g.account}>
              {options(g)}
            </optgroup>
          ))
        : groups.map(options)}
      <option value={TASKS_OPTION}>☑ Tasks</option>
    </select>
  );
}
