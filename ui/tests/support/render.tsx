import { render } from "@testing-library/react";
import { initialState, type AppState } from "../../src/state/app_state";
import { createRuntime, type Runtime } from "../../src/state/runtime";
import { PageContext } from "../../src/shell/context";
import { Shell } from "../../src/shell/Shell";
import { fakeHost } from "./fake_host";

/** The shell over a runtime with the given state and a fake host. */
export function renderShell(state: Partial<AppState> = {}, answers: Record<string, unknown> = {}) {
  const f = fakeHost(answers);
  const rt: Runtime = createRuntime(f.host, { ...initialState(), firstSyncPending: false, ...state });
  const back = { back: () => rt.store.set({ selectedMessage: null, selectedTask: null }) };
  const view = render(
    <PageContext value={{ rt, history: back }}>
      <Shell />
    </PageContext>,
  );
  return { ...view, rt, fake: f };
}

/** Makes the narrow query answer `narrow` until restored. */
export function setNarrow(narrow: boolean): () => void {
  const original = window.matchMedia;
  window.matchMedia = ((q: string) => ({
    matches: narrow && q === "(max-width: 760px)",
    media: q,
    addEventListener: () => undefined,
    removeEventListener: () => undefined,
  })) as unknown as typeof window.matchMedia;
  return () => {
    window.matchMedia = original;
  };
}
