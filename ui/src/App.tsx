import { useEffect, useState } from "react";
import { ready, setTitle, toCommandError } from "./host";

type Status = { state: "starting" } | { state: "ready" } | { state: "failed"; message: string };

export default function App() {
  const [status, setStatus] = useState<Status>({ state: "starting" });

  useEffect(() => {
    // StrictMode mounts effects twice in development; ready() is memoised, so
    // app_ready still goes out once. The flag only stops a stale mount from
    // updating state after it has been torn down.
    let live = true;
    (async () => {
      try {
        await ready();
        // The native smoke test watches the window title to know the page got
        // its app_ready answer.
        await setTitle("Quillmere — ready");
        if (live) setStatus({ state: "ready" });
      } catch (e) {
        if (live) setStatus({ state: "failed", message: toCommandError(e).message });
      }
    })();
    return () => {
      live = false;
    };
  }, []);

  return (
    <main className="app">
      <h1>Quillmere</h1>
      <p className={status.state === "failed" ? "status error" : "status"} role="status">
        {status.state === "starting" && "Starting…"}
        {status.state === "ready" && "Ready"}
        {status.state === "failed" && status.message}
      </p>
    </main>
  );
}
