import { useRef } from "react";
import { ComposerOverlay } from "../mail/Composer";
import { AccountDialog, SignOutConfirmation } from "../accounts/AccountDialog";
import { DeleteConfirmation } from "../mail/DeleteConfirmation";
import { useDeleteKey } from "../mail/deleteKey";
import { SearchField } from "../mail/SearchField";
import { somethingOpen } from "../state/derived";
import { Toolbar } from "./Toolbar";
import { ErrorBanner } from "./ErrorBanner";
import { Panes } from "./Panes";
import { Toast } from "./Toast";
import { CreateTaskDialog } from "../tasks/CreateTaskDialog";
import { TasksSettingsDialog } from "../tasks/SettingsDialog";
import { useAppState, usePage } from "./context";
import { useNarrow } from "./media";
import { useSearchShortcut } from "./shortcuts";

/** The frame of the page: toolbar, banner, panes, and the overlays in their stacking order. */
export function Shell() {
  const { rt } = usePage();
  const narrow = useNarrow();
  const view = useAppState((s) => s.view);
  const open = useAppState(somethingOpen);
  const search = useRef<HTMLInputElement>(null);
  useSearchShortcut(search, view === "mail");
  useDeleteKey(rt);
  const marks = ["app", `view-${view}`];
  if (open) marks.push("has-selection");
  if (narrow) marks.push("narrow");
  return (
    <div className={marks.join(" ")}>
      <Toolbar narrow={narrow} search={<SearchField hidden={view === "tasks"} inputRef={search} />} />
      <ErrorBanner />
      <Panes narrow={narrow} />
      {/* Later overlays stack above earlier ones: composer, message menu, delete confirmation,
          toast, create-task, task-server settings, account dialog, sign-out confirmation. */}
      <ComposerOverlay />
      <DeleteConfirmation />
      <Toast />
      <CreateTaskDialog />
      <TasksSettingsDialog />
      <AccountDialog />
      <SignOutConfirmation />
    </div>
  );
}
