import { useEffect } from "react";
import { deleteKeyApplies, requestDelete } from "../state/messages";
import type { Runtime } from "../state/runtime";

/** Delete anywhere in the page deletes the selected message, unless something else takes the key. */
export function useDeleteKey(rt: Runtime): void {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Delete") return;
      const s = rt.store.get();
      if (!deleteKeyApplies(s, e.target) || !s.selectedMessage) return;
      e.preventDefault();
      requestDelete(rt, s.selectedMessage);
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [rt]);
}
