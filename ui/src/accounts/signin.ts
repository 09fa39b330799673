import type { Runtime } from "../state/runtime";
import { createStore, type Store } from "../state/store";

// One Google sign-in at a time for the whole page. A cancel that reaches the core before the
// sign-in waits is lost there, so a cancel is sent again every second until the sign-in answers;
// since no new sign-in starts before that, a repeated cancel never ends a newer one.

export interface SignInState {
  /** The unanswered sign-in, or null. */
  running: number | null;
}

interface Slot {
  store: Store<SignInState>;
  last: number;
  resend: ReturnType<typeof setInterval> | null;
}

const slots = new WeakMap<Runtime, Slot>();

function slot(rt: Runtime): Slot {
  let s = slots.get(rt);
  if (!s) {
    s = { store: createStore<SignInState>({ running: null }), last: 0, resend: null };
    slots.set(rt, s);
  }
  return s;
}

export function signInStore(rt: Runtime): Store<SignInState> {
  return slot(rt).store;
}

export const CANCEL_RESEND_MS = 1000;

export interface SignIn {
  id: number;
  /** The signed-in e-mail; rejects with the command's failure. */
  answer: Promise<string>;
}

/** Starts `google_sign_in`, or returns null while an earlier one is unanswered. */
export function startSignIn(rt: Runtime, replaces: string | null): SignIn | null {
  const s = slot(rt);
  if (s.store.get().running !== null) return null;
  const id = ++s.last;
  s.store.set({ running: id });
  const answered = () => {
    if (s.resend !== null) clearInterval(s.resend);
    s.resend = null;
    s.store.set({ running: null });
  };
  const answer = rt.host.invoke<string>("google_sign_in", { replaces });
  answer.then(answered, answered);
  return { id, answer };
}

/** Cancels the sign-in `id` while it is unanswered: now, and again every second. */
export function cancelSignIn(rt: Runtime, id: number): void {
  const s = slot(rt);
  if (s.store.get().running !== id) return;
  const send = () => void rt.host.invoke("google_sign_in_cancel").catch(() => undefined);
  send();
  s.resend ??= setInterval(send, CANCEL_RESEND_MS);
}
