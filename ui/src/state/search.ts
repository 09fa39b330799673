import type { Runtime } from "./runtime";
import { rerunSearch } from "./folders";

const SEARCH_DELAY_MS = 200;
const timers = new WeakMap<Runtime, ReturnType<typeof setTimeout>>();

/** The search field's text: an empty one drops the results at once, others search 200 ms later. */
export function setSearchText(rt: Runtime, text: string): void {
  clearTimeout(timers.get(rt));
  rt.store.set({ searchText: text });
  if (text.trim() === "") {
    rt.store.set({ searchResults: null, searchFailure: null });
    return;
  }
  timers.set(
    rt,
    setTimeout(() => void rerunSearch(rt), SEARCH_DELAY_MS),
  );
}
