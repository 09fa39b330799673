import { useEffect, useId, useRef, type FormEvent } from "react";
import { useModal } from "./modal";

interface Props {
  title: string;
  text: string;
  confirmLabel: string;
  onConfirm: () => void;
  onCancel: () => void;
}

/** A modal question with "Cancel" and a danger confirm button, which has the focus. */
export function Confirmation({ title, text, confirmLabel, onConfirm, onCancel }: Props) {
  const heading = useId();
  const described = useId();
  const confirm = useRef<HTMLButtonElement>(null);
  const backdrop = useRef<HTMLDivElement>(null);
  useEffect(() => confirm.current?.focus(), []);
  useModal(backdrop);
  const submit = (e: FormEvent) => {
    e.preventDefault();
    onConfirm();
  };
  return (
    <div ref={backdrop} className="backdrop" onMouseDown={(e) => e.target === e.currentTarget && onCancel()}>
      <form
        className="dialog"
        role="dialog"
       
        aria-labelledby={heading}
        aria-describedby={described}
        onSubmit={submit}
        onKeyDown={(e) => {
          if (e.key === "Escape") {
            e.stopPropagation();
            onCancel();
          }
        }}
      >
        <h2 id={heading}>{title}</h2>
        <p className="muted" id={described}>
          {text}
        </p>
        <div className="actions">
          <button type="button" className="ghost" onClick={onCancel}>
            Cancel
          </button>
          <button ref={confirm} type="submit" className="primary danger">
            {confirmLabel}
          </button>
        </div>
      </form>
    </div>
  );
}
