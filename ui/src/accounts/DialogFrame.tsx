import { useId, useRef, type FormEvent, type ReactNode } from "react";
import type { AccountDialogRequest } from "../state/app_state";
import { requestSignOut } from "../state/requests";
import { usePage } from "../shell/context";
import { useModal } from "../shell/modal";
import { useBlanksAsMissing } from "../shell/required";

interface Props {
  request: AccountDialogRequest;
  saving: boolean;
  error: string | null;
  submitLabel: string;
  submitDisabled: boolean;
  onSubmit(): void;
  children: ReactNode;
}

function heading(request: AccountDialogRequest): string {
  if (request.account) return "Account settings";
  return request.mandatory ? "Sign in to your mailbox" : "Add an account";
}

/** The modal frame both account forms share: heading, notice or error, and the action row. */
export function DialogFrame({ request, saving, error, submitLabel, submitDisabled, onSubmit, children }: Props) {
  const { rt } = usePage();
  const headingId = useId();
  const backdrop = useRef<HTMLDivElement>(null);
  useModal(backdrop);
  const form = useRef<HTMLFormElement>(null);
  useBlanksAsMissing(form);
  // A mandatory dialog is left only by saving. A press on the backdrop never closes it, so
  // nothing typed is lost to a stray click.
  const canClose = !request.mandatory && !saving;
  const close = () => canClose && rt.store.set({ accountDialog: null });
  const submit = (e: FormEvent) => {
    e.preventDefault();
    onSubmit();
  };
  return (
    <div ref={backdrop} className="backdrop">
      <form
        ref={form}
        className="dialog account-dialog"
        role="dialog"
        aria-labelledby={headingId}
        onSubmit={submit}
        onKeyDown={(e) => {
          if (e.key === "Escape") {
            e.stopPropagation();
            close();
          }
        }}
      >
        <h2 id={headingId}>{heading(request)}</h2>
        {error === null && request.notice && (
          <div className="callout warn" role="note">
            {request.notice}
          </div>
        )}
        {error !== null && (
          <div className="callout error" role="alert">
            {error}
          </div>
        )}
        <div className="dialog-body">{children}</div>
        <div className="actions">
          {request.account && (
            <button
              type="button"
              className="ghost danger sign-out"
              disabled={saving}
              onClick={() => requestSignOut(rt, request.account!.email)}
            >
              Sign out
            </button>
          )}
          {!request.mandatory && (
            <button type="button" className="ghost" disabled={saving} onClick={close}>
              Cancel
            </button>
          )}
          <button type="submit" className="primary" disabled={submitDisabled}>
            {submitLabel}
          </button>
        </div>
      </form>
    </div>
  );
}
