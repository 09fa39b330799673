import { useAppState, usePage } from "../shell/context";
import { Confirmation } from "../shell/Confirmation";
import { GoogleForm } from "./GoogleForm";
import { PasswordForm } from "./PasswordForm";
import { signOut } from "./procedures";

/** The dialog of the current request; a request for another e-mail builds the form afresh. */
export function AccountDialog() {
  const request = useAppState((s) => s.accountDialog);
  if (!request) return null;
  const key = request.account?.email ?? "";
  return request.account?.auth === "google" ? (
    <GoogleForm key={`google ${key}`} request={request} />
  ) : (
    <PasswordForm key={`password ${key}`} request={request} />
  );
}

export function SignOutConfirmation() {
  const { rt } = usePage();
  const email = useAppState((s) => s.signOutConfirmation);
  if (email === null) return null;
  return (
    <Confirmation
      title="Sign out?"
      text={`Quillmere forgets ${email} on this device: the password and the downloaded mail. Your mail stays on the server.`}
      confirmLabel="Sign out"
      onConfirm={() => void signOut(rt, email)}
      onCancel={() => rt.store.set({ signOutConfirmation: null })}
    />
  );
}
