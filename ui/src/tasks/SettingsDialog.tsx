import { useId, useRef, useState, type FormEvent } from "react";
import { useAppState, usePage } from "../shell/context";
import { useModal } from "../shell/modal";
import type { TasksSettings } from "../state/types";
import { taskErrorMessage } from "./api";
import { buttonAddress, connectedText, disconnectTasks, saveTasksSettings, testTasksConnection, tokenToSend } from "./settings";

const TOKEN_EXAMPLE = "tsk_live_…";

/** The dialog of the current request, over the settings the page holds. */
export function TasksSettingsDialog() {
  const request = useAppState((s) => s.tasksSettingsRequest);
  const settings = useAppState((s) => s.tasksSettings);
  if (!request || !settings) return null;
  return <SettingsForm settings={settings} notice={request.notice} />;
}

type Busy = "test" | "save" | null;

function SettingsForm({ settings: opening, notice }: { settings: TasksSettings; notice: string | null }) {
  const { rt } = usePage();
  const headingId = useId();
  const urlId = useId();
  const tokenId = useId();
  // The opening settings stay fixed while the dialog is open.
  const [settings] = useState(opening);
  const [address, setAddress] = useState(settings.server_url);
  // The token's text lives only in its (uncontrolled) field; state knows only whether it is blank.
  const token = useRef<HTMLInputElement>(null);
  const [tokenBlank, setTokenBlank] = useState(true);
  const [shown, setShown] = useState(false);
  const [busy, setBusy] = useState<Busy>(null);
  const [error, setError] = useState<string | null>(null);
  const [tested, setTested] = useState<unknown>(null);

  const typedToken = () => tokenToSend(token.current?.value ?? "");
  const tokenAvailable = !tokenBlank || settings.has_token;
  const forButtons = buttonAddress(address);
  const failed = (e: unknown) => setError(taskErrorMessage(e).text);

  const close = () => rt.store.set({ tasksSettingsRequest: null });
  const backdrop = useRef<HTMLDivElement>(null);
  useModal(backdrop);

  // Set at once, so that two quick Enters make one request.
  const running = useRef(false);
  const guarded = async (kind: "test" | "save", work: () => Promise<void>) => {
    if (running.current) return;
    running.current = true;
    setBusy(kind);
    setError(null);
    try {
      await work();
    } catch (err) {
      failed(err);
    } finally {
      running.current = false;
      setBusy(null);
    }
  };

  const test = () =>
    guarded("test", async () => {
      setTested(null);
      setTested(await testTasksConnection(rt, address, typedToken()));
    });

  const save = (e: FormEvent) => {
    e.preventDefault();
    if (!tokenAvailable) return;
    void guarded("save", () => saveTasksSettings(rt, address, typedToken()));
  };

  const disconnect = () => guarded("save", () => disconnectTasks(rt));

  const getToken = () => {
    const open = rt.host.openUrl ?? (() => Promise.reject(new Error("Opening links is not available.")));
    open(`${forButtons}/`).catch(failed);
  };

  return (
    <div ref={backdrop} className="backdrop" onMouseDown={(e) => e.target === e.currentTarget && close()}>
      <form
        className="dialog tasks-settings"
        role="dialog"
       
        aria-labelledby={headingId}
        onSubmit={save}
        onKeyDown={(e) => {
          if (e.key === "Escape") {
            e.stopPropagation();
            close();
          }
        }}
      >
        <h2 id={headingId}>Tasks</h2>
        <div className="dialog-body">
          <p className="hint" role="note">
            Turn emails into tasks in your Tasks workspaces. Create a personal API token on the Tasks web page and paste it
            here.
          </p>
          {error === null && notice && (
            <div className="callout warn" role="note">
              {notice}
            </div>
          )}
          {error !== null && (
            <div className="callout error" role="alert">
              {error}
            </div>
          )}
          {tested !== null && (
            <div className="callout ok" role="status">
              {connectedText(tested)}
            </div>
          )}
          <label htmlFor={urlId}>Server URL</label>
          <input
            id={urlId}
            type="url"
            required
            spellCheck={false}
            placeholder="https://tasks.example.com"
            value={address}
            onChange={(e) => setAddress(e.target.value)}
          />
          <label htmlFor={tokenId}>API token</label>
          <div className="token-row">
            <input
              id={tokenId}
              ref={token}
              type={shown ? "text" : "password"}
              autoFocus
              autoComplete="off"
              spellCheck={false}
              placeholder={settings.has_token ? "Saved in the keyring (paste to replace)" : TOKEN_EXAMPLE}
              aria-describedby={`${tokenId}-hint`}
              onInput={(e) => setTokenBlank(e.currentTarget.value.trim() === "")}
            />
            <button type="button" className="ghost" onClick={() => setShown((v) => !v)}>
              {shown ? "Hide" : "Show"}
            </button>
          </div>
          <p className="hint" id={`${tokenId}-hint`}>
            Stored in your system keyring (KWallet), never on disk.
          </p>
          <div className="button-row">
            <button type="button" className="ghost" disabled={forButtons === ""} onClick={getToken}>
              Get a token ↗
            </button>
            <button
              type="button"
              className="ghost"
              disabled={!tokenAvailable || forButtons === "" || busy !== null}
              onClick={() => void test()}
            >
              {busy === "test" ? "Testing…" : "Test connection"}
            </button>
          </div>
        </div>
        <div className="actions">
          {settings.has_token && (
            <button
              type="button"
              className="ghost danger disconnect"
              disabled={busy !== null}
              onClick={() => void disconnect()}
            >
              Disconnect
            </button>
          )}
          <button type="button" className="ghost" disabled={busy === "save"} onClick={close}>
            Cancel
          </button>
          <button type="submit" className="primary" disabled={busy !== null || !tokenAvailable}>
            {busy === "save" ? "Saving…" : "Save"}
          </button>
        </div>
      </form>
    </div>
  );
}
