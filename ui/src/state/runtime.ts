import type { FileDragEvent, Invoke } from "../host";
import type { AppState } from "./app_state";
import { createStore, type Store } from "./store";
import { initialState } from "./app_state";

/** The host facilities the procedures use; the real ones come from host.ts, tests pass fakes. */
export interface Host {
  invoke: Invoke;
  setTitle(title: string): Promise<void>;
  listen<T>(event: string, cb: (payload: T) => void): () => void;
  onFileDrag?(cb: (event: FileDragEvent) => void): () => void;
  openUrl?(url: string): Promise<void>;
}

/** What every procedure works over: the one store and the host. */
export interface Runtime {
  store: Store<AppState>;
  host: Host;
}

export function createRuntime(host: Host, state: AppState = initialState()): Runtime {
  return { store: createStore(state), host };
}
