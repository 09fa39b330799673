import { useRef, useState } from "react";
import type { AppState } from "../state/app_state";
import { currentAccount, folderDisplay, isWatched, severalAccounts, unreadInList } from "../state/derived";
import { markAllRead, toggleWatch } from "../state/folders";
import { openAccountSettings, requestAccountDialog, requestSignOut, requestTasksSettings } from "../state/requests";
import type { Runtime } from "../state/runtime";
import { useAppState, usePage } from "./context";
import { MenuList, type MenuItem } from "./Menu";

export function moreMenuItems(rt: Runtime, s: AppState): MenuItem[] {
  const items: MenuItem[] = [
    {
      label: "Mark all as read",
      disabled: unreadInList(s) === 0 || s.view === "tasks",
      action: () => void markAllRead(rt),
    },
  ];
  if (s.view === "mail" && s.current.folder !== "INBOX") {
    const display = folderDisplay(s);
    items.push({
      label: isWatched(s, s.current) ? `Stop notifications for ${display}` : `Notify about new mail in ${display}`,
      action: () => void toggleWatch(rt, s.current),
    });
  }
  items.push({
    label: "Add account…",
    action: () => requestAccountDialog(rt, { account: null, mandatory: false, notice: null }),
  });
  const account = currentAccount(s);
  if (account) {
    const several = severalAccounts(s);
    items.push(
      {
        label: several ? `Settings for ${account.email}…` : "Account settings…",
        action: () => void openAccountSettings(rt, account.email),
      },
      {
        label: several ? `Sign out of ${account.email}…` : "Sign out…",
        action: () => requestSignOut(rt, account.email),
      },
    );
  }
  items.push({ label: "Tasks settings…", action: () => requestTasksSettings(rt) });
  return items;
}

/** The toolbar's "⋯" button and its menu. */
export function MoreMenu() {
  const { rt } = usePage();
  const [open, setOpen] = useState(false);
  // Closed, the menu needs nothing of the state.
  const state = useAppState((s) => (open ? s : null));
  const button = useRef<HTMLButtonElement>(null);
  return (
    <span className="more">
      <button
        ref={button}
        type="button"
        className="ghost"
        title="More actions"
        aria-label="More actions"
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
      >
        ⋯
      </button>
      {state && (
        <MenuList
          entries={moreMenuItems(rt, state)}
          onClose={() => setOpen(false)}
          label="More actions"
          className="more-menu"
          opener={button}
        />
      )}
    </span>
  );
}
