import { useEffect, useId, useRef, useState } from "react";
import type { AccountDialogRequest } from "../state/app_state";
import { usePage } from "../shell/context";
import { DialogFrame } from "./DialogFrame";
import { saveErrorText } from "./errors";
import { GoogleButton, useGoogleSignIn } from "./GoogleSignIn";
import { afterSave } from "./procedures";

/** The settings of an account that signed in with Google: its name, and signing in again. */
export function GoogleForm({ request }: { request: AccountDialogRequest }) {
  const { rt } = usePage();
  const email = request.account!.email;
  const nameLabel = useId();
  const [name, setName] = useState(request.account!.display_name);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const mounted = useRef(false);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  const form = { requestEmail: email, shown: () => mounted.current };
  const google = useGoogleSignIn(rt, email, (signedIn) => void afterSave(rt, form, signedIn));

  const submit = () => {
    if (google.busy) return;
    setSaving(true);
    setError(null);
    rt.host.invoke("set_display_name", { account: email, displayName: name }).then(
      () => void afterSave(rt, form, email),
      (e) => {
        if (!mounted.current) return;
        setError(saveErrorText(e));
        setSaving(false);
      },
    );
  };

  return (
    <DialogFrame
      request={request}
      saving={saving}
      error={error ?? google.error}
      submitLabel={saving ? "Saving…" : "Save"}
      submitDisabled={saving || google.busy}
      onSubmit={submit}
    >
      <p>
        Signed in with Google as <b>{email}</b>.
      </p>
      {google.available ? (
        <GoogleButton control={google} label="Sign in with Google again" />
      ) : (
        <p className="hint" role="note">This build of Quillmere can't sign in with Google; sign out and use an app password.</p>
      )}
      {/* The label stands beside its field, not around it: the engine adds what a field it wraps
          holds (its placeholder or value) to the field's name. */}
      <div className="field">
        <label htmlFor={nameLabel}>Your name</label>
        <input
          id={nameLabel}
          type="text"
          placeholder="Shown to people you email"
          autoFocus
          value={name}
          onChange={(e) => setName(e.target.value)}
        />
      </div>
    </DialogFrame>
  );
}
