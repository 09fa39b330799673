import { useEffect, useLayoutEffect, useRef, useState } from "react";
import type { Point } from "../state/app_state";
import { MenuList, type MenuEntry } from "./Menu";
import { placeMenu } from "./placement";

interface Props {
  at: Point;
  entries: MenuEntry[];
  onClose: () => void;
  label?: string;
}

/** A menu at the pointer, kept inside the window; closes on focus loss and on any scrolling. */
export function ContextMenu({ at, entries, onClose, label }: Props) {
  const ref = useRef<HTMLDivElement | null>(null);
  const [pos, setPos] = useState<Point>(at);
  const close = useRef(onClose);
  close.current = onClose;

  useLayoutEffect(() => {
    const box = ref.current?.getBoundingClientRect();
    if (!box) return;
    setPos(placeMenu(at, box, { width: window.innerWidth, height: window.innerHeight }));
  }, [at]);

  useEffect(() => {
    const onLeave = () => close.current();
    // Scrolling does not bubble: only a capturing listener hears every scroll of the page.
    window.addEventListener("scroll", onLeave, true);
    window.addEventListener("blur", onLeave);
    return () => {
      window.removeEventListener("scroll", onLeave, true);
      window.removeEventListener("blur", onLeave);
    };
  }, []);

  return (
    <MenuList
      menuRef={ref}
      entries={entries}
      onClose={onClose}
      label={label}
      className="context-menu"
      style={{ left: pos.x, top: pos.y }}
    />
  );
}
