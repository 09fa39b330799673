import { useEffect, useRef, useState } from "react";
import type { Runtime } from "../state/runtime";
import { useSelector } from "../state/store";
import { googleErrorText } from "./errors";
import { cancelSignIn, signInStore, startSignIn } from "./signin";

export interface GoogleControl {
  available: boolean;
  busy: boolean;
  /** An earlier sign-in, from a form that went away, has not answered yet. */
  blocked: boolean;
  error: string | null;
  start(): void;
  cancel(): void;
}

/**
 * The Google sign-in of one open form. `onSignedIn` gets the signed-in e-mail, as a save of the
 * form; closing the form while a sign-in runs cancels it.
 */
export function useGoogleSignIn(rt: Runtime, replaces: string | null, onSignedIn: (email: string) => void): GoogleControl {
  const [available, setAvailable] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const run = useRef<number | null>(null);
  const mounted = useRef(false);
  const running = useSelector(signInStore(rt), (s) => s.running);

  useEffect(() => {
    mounted.current = true;
    rt.host.invoke<boolean>("google_available").then(
      (yes) => mounted.current && setAvailable(yes === true),
      () => mounted.current && setAvailable(false),
    );
    return () => {
      mounted.current = false;
      if (run.current !== null) cancelSignIn(rt, run.current);
    };
  }, [rt]);

  const start = () => {
    const signIn = startSignIn(rt, replaces);
    if (!signIn) return;
    run.current = signIn.id;
    setBusy(true);
    setError(null);
    signIn.answer.then(
      (email) => {
        run.current = null;
        if (mounted.current) setBusy(false);
        onSignedIn(email);
      },
      (e) => {
        run.current = null;
        if (!mounted.current) return;
        setError(googleErrorText(e));
        setBusy(false);
      },
    );
  };

  return {
    available,
    busy,
    blocked: running !== null && running !== run.current,
    error,
    start,
    cancel: () => {
      if (run.current !== null) cancelSignIn(rt, run.current);
    },
  };
}

function GoogleMark() {
  return (
    <svg width="18" height="18" viewBox="0 0 48 48" aria-hidden="true" focusable="false">
      <path fill="#EA4335" d="M24 9.5c3.5 0 6.6 1.2 9.1 3.6l6.8-6.8C35.8 2.4 30.3 0 24 0 14.6 0 6.6 5.4 2.7 13.3l7.9 6.1C12.5 13.6 17.8 9.5 24 9.5z" />
      <path fill="#4285F4" d="M46.5 24.5c0-1.6-.1-3.1-.4-4.5H24v9h12.7c-.6 3-2.3 5.5-4.8 7.2l7.7 6c4.5-4.2 6.9-10.3 6.9-17.7z" />
      <path fill="#FBBC05" d="M10.6 28.6A14.5 14.5 0 0 1 9.5 24c0-1.6.3-3.2.8-4.6l-7.9-6.1A24 24 0 0 0 0 24c0 3.9.9 7.5 2.7 10.7l7.9-6.1z" />
      <path fill="#34A853" d="M24 48c6.5 0 11.9-2.1 15.9-5.8l-7.7-6c-2.2 1.5-5 2.3-8.2 2.3-6.2 0-11.5-4.1-13.4-9.8l-7.9 6.1C6.6 42.6 14.6 48 24 48z" />
    </svg>
  );
}

/** The Google button, or while a sign-in runs the note with its "Cancel" link. */
export function GoogleButton({ control, label }: { control: GoogleControl; label: string }) {
  if (control.busy) {
    return (
      <div className="callout google-wait">
        Finish signing in in your browser…{" "}
        <button type="button" className="link" onClick={control.cancel}>
          Cancel
        </button>
      </div>
    );
  }
  return (
    <button type="button" className="ghost google-button" disabled={control.blocked} onClick={control.start}>
      <GoogleMark />
      {label}
    </button>
  );
}
