import { useLayoutEffect, type RefObject } from "react";

function inField(target: EventTarget | null): boolean {
  return target instanceof Element && target.closest("input, textarea, select, [contenteditable=true]") !== null;
}

/** Ctrl+F, Cmd+F and "/" outside fields: the search field, its text selected. */
export function useSearchShortcut(search: RefObject<HTMLInputElement | null>, enabled: boolean): void {
  // Attached in the same commit that shows the field, so a key pressed as soon as it appears counts.
  useLayoutEffect(() => {
    if (!enabled) return;
    const onKey = (e: KeyboardEvent) => {
      const find = (e.ctrlKey || e.metaKey) && !e.altKey && e.key.toLowerCase() === "f";
      const slash = e.key === "/" && !e.ctrlKey && !e.metaKey && !e.altKey && !inField(e.target);
      if (!find && !slash) return;
      e.preventDefault();
      // Behind an open modal the field is inert: the focus stays in the modal.
      if (search.current?.closest("[inert]")) return;
      search.current?.focus();
      search.current?.select();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [search, enabled]);
}
