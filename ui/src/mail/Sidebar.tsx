import { memo, useState, type MouseEvent } from "react";
import type { Point } from "../state/app_state";
import { accountRows, isWatched, sameFolder, severalAccounts } from "../state/derived";
import { selectFolder, toggleWatch } from "../state/folders";
import { openAccountSettings, openTasksView, requestSignOut } from "../state/requests";
import type { FolderRole, FolderRow } from "../state/types";
import { useAppState, usePage } from "../shell/context";
import { ContextMenu } from "../shell/ContextMenu";
import type { MenuEntry } from "../shell/Menu";

const ROLE_ICONS: Record<string, string> = {
  inbox: "📥",
  drafts: "📝",
  sent: "📤",
  archive: "🗄️",
  junk: "⚠️",
  trash: "🗑️",
};

export function roleIcon(role: FolderRole): string {
  return (role && ROLE_ICONS[role]) ?? "📁";
}

/** The sidebar hides the counts of sent, drafts, junk and trash folders. */
export function shownUnread(row: FolderRow): number | null {
  const hidden = row.role === "sent" || row.role === "drafts" || row.role === "junk" || row.role === "trash";
  return row.unread > 0 && !hidden ? row.unread : null;
}

export function folderIndent(depth: number): number {
  return 12 + 14 * depth;
}

type OpenMenu = { kind: "folder"; row: FolderRow; at: Point } | { kind: "account"; email: string; at: Point };

const pointer = (e: MouseEvent): Point => ({ x: e.clientX, y: e.clientY });

interface FolderButtonProps {
  row: FolderRow;
  active: boolean;
  watched: boolean;
  onMenu: (row: FolderRow, at: Point) => void;
}

const FolderButton = memo(function FolderButton({ row, active, watched, onMenu }: FolderButtonProps) {
  const { rt } = usePage();
  const unread = shownUnread(row);
  return (
    <button
      type="button"
      className={["folder", active && "active", unread !== null && "has-unread"].filter(Boolean).join(" ")}
      title={row.name}
      aria-current={active ? "true" : undefined}
      style={{ paddingLeft: folderIndent(row.depth) }}
      onClick={() => void selectFolder(rt, { account: row.account, folder: row.name })}
      onContextMenu={(e) => {
        e.preventDefault();
        if (row.name !== "INBOX") onMenu(row, pointer(e));
      }}
    >
      <span className="folder-icon" aria-hidden="true">
        {roleIcon(row.role)}
      </span>
      <span className="folder-name">{row.display}</span>
      {watched && " "}
      {watched && (
        <span className="bell" title="Notifies about new mail" role="img" aria-label="Notifies about new mail">
          🔔
        </span>
      )}
      {/* The spaces keep the accessible name readable; flex layout drops them visually. */}
      {unread !== null && (
        <>
          {" "}
          <span className="count">{unread}</span>
        </>
      )}
    </button>
  );
});

interface SectionProps {
  email: string;
  header: boolean;
  collapsed: boolean;
  onToggle: (email: string) => void;
  onMenu: (m: OpenMenu) => void;
}

function AccountSection({ email, header, collapsed: isCollapsed, onToggle, onMenu }: SectionProps) {
  const folderRows = useAppState((s) => s.folderRows);
  const watched = useAppState((s) => s.watched);
  const current = useAppState((s) => (s.view === "mail" ? s.current : null));
  const collapsed = header && isCollapsed;
  const rows = accountRows(folderRows, email);
  const inboxUnread = rows.find((r) => r.role === "inbox")?.unread ?? 0;
  const folderMenu = (row: FolderRow, at: Point) => onMenu({ kind: "folder", row, at });
  return (
    <div className="account-section">
      {header && (
        <button
          type="button"
          className="account-header"
          title={`${email} (right-click for settings)`}
          aria-expanded={!collapsed}
          onClick={() => onToggle(email)}
          onContextMenu={(e) => {
            e.preventDefault();
            onMenu({ kind: "account", email, at: pointer(e) });
          }}
        >
          <span className="chevron" aria-hidden="true">
            {collapsed ? "▸" : "▾"}
          </span>
          <span className="account-email">{email}</span>
          {collapsed && inboxUnread > 0 && (
            <>
              {" "}
              <span className="count">{inboxUnread}</span>
            </>
          )}
        </button>
      )}
      {!collapsed &&
        rows.map((row) => (
          <FolderButton
            key={row.name}
            row={row}
            active={current !== null && sameFolder(current, { account: row.account, folder: row.name })}
            watched={isWatched({ watched }, { account: row.account, folder: row.name })}
            onMenu={folderMenu}
          />
        ))}
    </div>
  );
}

function menuEntries(rt: ReturnType<typeof usePage>["rt"], menu: OpenMenu, watched: boolean): MenuEntry[] {
  if (menu.kind === "account") {
    return [
      { label: "Account settings…", action: () => void openAccountSettings(rt, menu.email) },
      { label: "Sign out…", danger: true, action: () => requestSignOut(rt, menu.email) },
    ];
  }
  const { row } = menu;
  return [
    {
      label: watched ? `Stop notifications for ${row.display}` : `Notify about new mail in ${row.display}`,
      action: () => void toggleWatch(rt, { account: row.account, folder: row.name }),
    },
  ];
}

export function Sidebar() {
  const { rt } = usePage();
  const accounts = useAppState((s) => s.accounts);
  const several = useAppState(severalAccounts);
  const tasksView = useAppState((s) => s.view === "tasks");
  const [menu, setMenu] = useState<OpenMenu | null>(null);
  // The sidebar stays mounted while the page lives, so the collapsed set does too; it is stored nowhere.
  const [collapsed, setCollapsed] = useState<ReadonlySet<string>>(() => new Set());
  const toggle = (email: string) =>
    setCollapsed((c) => {
      const next = new Set(c);
      if (!next.delete(email)) next.add(email);
      return next;
    });
  const watched = useAppState((s) =>
    menu?.kind === "folder" ? isWatched(s, { account: menu.row.account, folder: menu.row.name }) : false,
  );
  return (
    <>
      {accounts.map((a) => (
        <AccountSection
          key={a.email}
          email={a.email}
          header={several}
          collapsed={collapsed.has(a.email)}
          onToggle={toggle}
          onMenu={setMenu}
        />
      ))}
      <hr className="sidebar-rule" />
      <button
        type="button"
        className={tasksView ? "folder tasks-entry active" : "folder tasks-entry"}
        aria-current={tasksView ? "true" : undefined}
        style={{ paddingLeft: folderIndent(0) }}
        onClick={() => openTasksView(rt)}
        onContextMenu={(e) => e.preventDefault()}
      >
        <span className="folder-icon" aria-hidden="true">
          ☑
        </span>
        <span className="folder-name">Tasks</span>
      </button>
      {menu && (
        <ContextMenu
          at={menu.at}
          entries={menuEntries(rt, menu, watched)}
          onClose={() => setMenu(null)}
          label={menu.kind === "account" ? menu.email : menu.row.display}
        />
      )}
    </>
  );
}
