import { deleteMessage } from "../state/messages";
import { useAppState, usePage } from "../shell/context";
import { Confirmation } from "../shell/Confirmation";

export function DeleteConfirmation() {
  const { rt } = usePage();
  const target = useAppState((s) => s.deleteConfirmation);
  if (!target) return null;
  const close = () => rt.store.set({ deleteConfirmation: null });
  return (
    <Confirmation
      title="Delete permanently?"
      text="This message will be removed from the server for good. This can't be undone."
      confirmLabel="Delete permanently"
      onConfirm={() => {
        close();
        void deleteMessage(rt, target);
      }}
      onCancel={close}
    />
  );
}
