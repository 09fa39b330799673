import { syncFolder } from "../state/folders";
import { useAppState, usePage } from "./context";

export function ErrorBanner() {
  const { rt } = usePage();
  const text = useAppState((s) => s.banner);
  if (!text) return null;
  return (
    <div className="banner">
      {/* The text alone is the alert: it is what is announced, and the engine keeps it in its tree. */}
      <p role="alert" className="banner-text">
        {text}
      </p>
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
