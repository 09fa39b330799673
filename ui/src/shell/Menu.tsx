import {
  useEffect,
  useLayoutEffect,
  useRef,
  type CSSProperties,
  type KeyboardEvent,
  type ReactNode,
  type RefObject,
} from "react";

export interface MenuItem {
  label: string;
  action: () => void;
  disabled?: boolean;
  danger?: boolean;
  /** Drawn in place of the label, which stays the item's key. */
  content?: ReactNode;
}

export type MenuEntry = MenuItem | "separator";

interface Props {
  entries: MenuEntry[];
  onClose: () => void;
  label?: string;
  className?: string;
  style?: CSSProperties;
  /** Presses on this element are the opener's own (it toggles); other presses outside close. */
  opener?: RefObject<HTMLElement | null>;
  menuRef?: RefObject<HTMLDivElement | null>;
}

function items(menu: HTMLElement | null): HTMLButtonElement[] {
  return menu ? Array.from(menu.querySelectorAll<HTMLButtonElement>("[role=menuitem]:not(:disabled)")) : [];
}

/** A list of menu items: focused on open, arrow keys move, Escape closes, focus returns on close. */
export function MenuList({ entries, onClose, label, className, style, opener, menuRef }: Props) {
  const own = useRef<HTMLDivElement | null>(null);
  const ref = menuRef ?? own;
  const close = useRef(onClose);
  close.current = onClose;

  useLayoutEffect(() => {
    const before = opener?.current ?? (document.activeElement as HTMLElement | null);
    items(ref.current)[0]?.focus();
    return () => {
      const active = document.activeElement;
      if (!active || active === document.body || ref.current?.contains(active)) before?.focus();
    };
  }, [opener, ref]);

  useEffect(() => {
    const onPress = (e: Event) => {
      const target = e.target as Node;
      if (ref.current?.contains(target) || opener?.current?.contains(target)) return;
      close.current();
    };
    document.addEventListener("pointerdown", onPress, true);
    return () => document.removeEventListener("pointerdown", onPress, true);
  }, [opener, ref]);

  const onKeyDown = (e: KeyboardEvent) => {
    const list = items(ref.current);
    const at = list.indexOf(document.activeElement as HTMLButtonElement);
    if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      close.current();
    } else if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      const step = e.key === "ArrowDown" ? 1 : -1;
      list[(at + step + list.length) % list.length]?.focus();
    } else if (e.key === "Home" || e.key === "End") {
      e.preventDefault();
      list[e.key === "Home" ? 0 : list.length - 1]?.focus();
    }
  };

  return (
    <div
      ref={ref}
      role="menu"
      aria-label={label}
      className={`menu-list ${className ?? ""}`}
      style={style}
      onKeyDown={onKeyDown}
      onContextMenu={(e) => e.preventDefault()}
    >
      {entries.map((entry, i) =>
        entry === "separator" ? (
          <div key={`sep-${i}`} role="separator" className="menu-separator" />
        ) : (
          <button
            key={entry.label}
            type="button"
            role="menuitem"
            className={entry.danger ? "menu-item danger" : "menu-item"}
            disabled={entry.disabled}
            onClick={() => {
              close.current();
              entry.action();
            }}
          >
            {entry.content ?? entry.label}
          </button>
        ),
      )}
    </div>
  );
}
