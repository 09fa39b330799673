import { syncFolder } from "../state/folders";
import { useAppState, usePage } from "./context";

export function ErrorBanner() {
  const { rt } = usePage();
  const text = useAppState((s) => s.banner);
  if (!text) return null;
  return (
    <div role="alert" className="banner">
      <span>{text}</span>
      <span className="banner-actions">
        <button type="button" className="ghost" onClick={() => void syncFolder(rt)}>
          Retry sync
        </button>
        <button
          type="button"
          className="ghost"
          title="Dismiss"
          aria-label="Dismiss"
          onClick={() => rt.store.set({ banner: null })}
        >
          ✕
        </button>
      </span>
    </div>
  );
}
