import { createContext, useContext } from "react";
import type { AppState } from "../state/app_state";
import type { PageHistory } from "../state/page";
import type { Runtime } from "../state/runtime";
import { useSelector } from "../state/store";

export interface Page {
  rt: Runtime;
  history: PageHistory;
}

export const PageContext = createContext<Page | null>(null);

export function usePage(): Page {
  const page = useContext(PageContext);
  if (!page) throw new Error("component used outside the page");
  return page;
}

/** One slice of the page-wide state; re-renders when that slice changes. */
export function useAppState<T>(select: (s: AppState) => T): T {
  return useSelector(usePage().rt.store, select);
}
