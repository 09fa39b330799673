import { useSyncExternalStore } from "react";

/** The one query that makes the layout narrow; the styles key off the root's "narrow" mark. */
export const NARROW_QUERY = "(max-width: 760px)";

function query(): MediaQueryList | null {
  return typeof window.matchMedia === "function" ? window.matchMedia(NARROW_QUERY) : null;
}

export function useNarrow(): boolean {
  return useSyncExternalStore(
    (onChange) => {
      const q = query();
      q?.addEventListener("change", onChange);
      return () => q?.removeEventListener("change", onChange);
    },
    () => query()?.matches ?? false,
  );
}
