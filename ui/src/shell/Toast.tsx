import { useAppState } from "./context";

export function Toast() {
  const text = useAppState((s) => s.toast);
  return (
    <div role="status" className={text ? "toast" : "toast-idle"}>
      {text}
    </div>
  );
}
