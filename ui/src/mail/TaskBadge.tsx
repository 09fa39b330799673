import { useRef, useState } from "react";
import { openTasksView } from "../state/requests";
import type { TaskRef } from "../tasks/api";
import { cssColor } from "../tasks/statusColor";
import { usePage } from "../shell/context";
import { MenuList } from "../shell/Menu";
import { badgeDone, badgeLabel, badgeText, badgeTooltip } from "./taskRefs";

/** The tasks made from one message; its menu opens each in the Tasks view. */
export function TaskBadge({ refs }: { refs: TaskRef[] }) {
  const { rt } = usePage();
  const [open, setOpen] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  return (
    <span
      className="task-badge-wrap"
      // Neither the row's menu nor the engine's opens over the badge.
      onContextMenu={(e) => {
        e.preventDefault();
        e.stopPropagation();
      }}
    >
      <button
        ref={button}
        type="button"
        className={badgeDone(refs) ? "task-badge done" : "task-badge"}
        aria-label={badgeLabel(refs)}
        title={badgeTooltip(refs)}
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={(e) => {
          e.stopPropagation();
          setOpen((o) => !o);
        }}
      >
        {badgeText(refs)}
      </button>
      {open && (
        <MenuList
          className="task-badge-menu"
          label={badgeLabel(refs)}
          opener={button}
          onClose={() => setOpen(false)}
          entries={refs.map((r) => ({
            label: `${r.key} ${r.subject}`,
            content: (
              <>
                <span className="status-dot" style={{ backgroundColor: cssColor(r.status.color) }} aria-hidden="true" />
                <strong>{r.key}</strong> {r.subject}
              </>
            ),
            action: () => openTasksView(rt, r.id),
          }))}
        />
      )}
    </span>
  );
}
