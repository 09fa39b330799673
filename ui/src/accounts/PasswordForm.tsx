import { useEffect, useId, useRef, useState } from "react";
import type { AccountDialogRequest } from "../state/app_state";
import type { AccountConfig } from "../state/types";
import { usePage } from "../shell/context";
import { reportFirstInvalid } from "../shell/required";
import { DialogFrame } from "./DialogFrame";
import { discover } from "./discovery";
import { saveErrorText } from "./errors";
import { GoogleButton, useGoogleSignIn } from "./GoogleSignIn";
import { afterSave } from "./procedures";
import {
  addressOk,
  DEFAULT_ZOHO_REGION,
  domainOf,
  isMicrosoftAddress,
  lookupHint,
  lookupUseful,
  MICROSOFT_WARNING,
  NO_PROVIDER_HELP,
  presetServers,
  provider as providerRecord,
  providerOfAccount,
  providerOfAddress,
  PROVIDERS,
  ZOHO_EU_WEBMAIL,
  ZOHO_REGIONS,
  zohoRegionLabel,
  type DiscoveryResult,
  type ProviderId,
  type ZohoRegion,
} from "./providers";

const DISCOVERY_DELAY_MS = 700;

/** The account as typed; ports keep their text, so an emptied one stays empty instead of 0. */
type FormValues = Omit<AccountConfig, "imap_port" | "smtp_port" | "auth"> & {
  imap_port: string;
  smtp_port: string;
  auth?: AccountConfig["auth"];
};

type ServerField = "imap_host" | "imap_port" | "smtp_host" | "smtp_port";

function initialValues(account: AccountConfig | null): FormValues {
  const defaults = { email: "", display_name: "", imap_host: "", imap_port: "993", smtp_host: "", smtp_port: "465" };
  if (!account) return defaults;
  return { ...defaults, ...account, imap_port: String(account.imap_port), smtp_port: String(account.smtp_port) };
}

/** The values overlaid with the chosen provider's servers, the e-mail trimmed. */
function effective(values: FormValues, id: ProviderId | null, region: ZohoRegion): FormValues {
  const preset = id ? presetServers(id, values.email, region) : null;
  const servers = preset
    ? { ...preset, imap_port: String(preset.imap_port), smtp_port: String(preset.smtp_port) }
    : {};
  return { ...values, ...servers, email: values.email.trim() };
}

function port(text: string): number | null {
  if (!/^\d{1,5}$/.test(text.trim())) return null;
  const n = Number(text);
  return n >= 1 && n <= 65535 ? n : null;
}

/** The account to save, or null while a server field is empty or a port out of range. */
function toAccount(values: FormValues): AccountConfig | null {
  if (values.imap_host.trim() === "" || values.smtp_host.trim() === "") return null;
  const imap_port = port(values.imap_port);
  const smtp_port = port(values.smtp_port);
  if (imap_port === null || smtp_port === null) return null;
  return { ...values, imap_port, smtp_port } as AccountConfig;
}

interface Lookup {
  domain: string;
  result: DiscoveryResult | null;
}

export function PasswordForm({ request }: { request: AccountDialogRequest }) {
  const { rt } = usePage();
  const stored = request.account;
  const requestEmail = stored?.email ?? null;
  const start = stored ? providerOfAccount(stored) : null;

  const [values, setValues] = useState(() => initialValues(stored));
  const [providerId, setProviderId] = useState<ProviderId | null>(start?.provider ?? null);
  const [region, setRegion] = useState<ZohoRegion>(start?.region ?? DEFAULT_ZOHO_REGION);
  const [touched, setTouched] = useState(stored !== null);
  const [serversOpen, setServersOpen] = useState(start?.provider === "other");
  const [shown, setShown] = useState(false);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [lookup, setLookup] = useState<Lookup | null>(null);
  // Raised when a submit stops at a server field: the section opens and points at it.
  const [revealServers, setRevealServers] = useState(0);
  const servers = useRef<HTMLDivElement>(null);

  // The password is read from the field at submit and kept nowhere else: a controlled input
  // would copy it into the DOM's value attribute.
  const password = useRef<HTMLInputElement>(null);
  const ids = useId();
  const mounted = useRef(false);
  const touchedNow = useRef(touched);
  // Raised by every address change, provider click and server edit; a discovery answer counts
  // only while its generation is current.
  const generation = useRef(0);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      generation.current++;
      clearTimeout(timer.current);
    };
  }, []);

  useEffect(() => {
    if (revealServers === 0) return;
    reportFirstInvalid(servers.current);
  }, [revealServers]);

  const form = { requestEmail, shown: () => mounted.current };
  const google = useGoogleSignIn(rt, requestEmail, (email) => void afterSave(rt, form, email));

  const newGeneration = () => {
    clearTimeout(timer.current);
    return ++generation.current;
  };
  const touch = () => {
    touchedNow.current = true;
    setTouched(true);
  };

  const email = values.email;
  const domain = domainOf(email);
  const ownLookup = lookup !== null && lookup.domain === domain ? lookup : null;
  const microsoft = isMicrosoftAddress(email) || ownLookup?.result?.kind === "microsoft";
  const discoveryWanted = !touched && lookupUseful(email);
  const shownValues = effective(values, providerId, region);
  const chosen = providerId ? providerRecord(providerId) : null;

  async function runDiscovery(gen: number, address: string) {
    if (gen !== generation.current || touchedNow.current) return;
    const at = domainOf(address);
    setLookup({ domain: at, result: null });
    const result = await discover(rt.host.invoke, address);
    if (gen !== generation.current || touchedNow.current || !mounted.current) return;
    setLookup({ domain: at, result });
    if (result.kind === "provider") {
      setProviderId(result.provider);
      if (result.region) setRegion(result.region);
    } else if (result.kind === "servers") {
      setProviderId("other");
      setValues((v) => ({
        ...v,
        imap_host: result.settings.imap_host,
        imap_port: String(result.settings.imap_port),
        smtp_host: result.settings.smtp_host,
        smtp_port: String(result.settings.smtp_port),
      }));
    } else if (result.kind === "none") {
      setProviderId("other");
      setValues((v) => ({ ...v, imap_host: "", smtp_host: "" }));
    }
    setServersOpen(result.kind === "none");
  }

  const changeEmail = (text: string) => {
    const gen = newGeneration();
    setValues((v) => ({ ...v, email: text }));
    if (touchedNow.current) return;
    setProviderId(providerOfAddress(text));
    if (lookupUseful(text) && addressOk(text)) {
      timer.current = setTimeout(() => void runDiscovery(gen, text), DISCOVERY_DELAY_MS);
    }
  };

  const chooseProvider = (id: ProviderId) => {
    newGeneration();
    touch();
    if (id === "other") {
      setValues(effective(values, providerId, region));
      setServersOpen(true);
    }
    setProviderId(id);
  };

  const editServer = (field: ServerField, text: string) => {
    newGeneration();
    const value = field.endsWith("_host") ? text.trim() : text;
    if (providerId === "other") {
      setValues((v) => ({ ...v, [field]: value }));
      return;
    }
    touch();
    setValues({ ...effective(values, providerId, region), [field]: value });
    setProviderId("other");
  };

  const submit = () => {
    if (google.busy) return;
    if (!providerId) {
      setError("Choose your mail provider.");
      return;
    }
    const account = toAccount(shownValues);
    if (!account) {
      // The engine checks only the fields it shows: with the section closed, an empty host or
      // a bad port gets here.
      setServersOpen(true);
      setRevealServers((n) => n + 1);
      return;
    }
    setSaving(true);
    setError(null);
    rt.host
      .invoke("save_account", { account, password: password.current?.value ?? "", replaces: requestEmail })
      .then(
        () => void afterSave(rt, form, account.email),
        (e) => {
          if (!mounted.current) return;
          setError(saveErrorText(e));
          setSaving(false);
        },
      );
  };

  const showGoogle = google.available && (stored === null || providerId === "gmail");
  const helpPage = chosen?.helpPage?.(region) ?? null;

  let line: { text: string; warn: boolean } | null = null;
  if (microsoft) line = { text: MICROSOFT_WARNING, warn: true };
  else if (discoveryWanted && ownLookup) line = { text: lookupHint(domain, ownLookup.result), warn: false };
  else if (providerId === null && email.includes("@") && !ownLookup) {
    line = { text: "For an address on your own domain, pick the service that hosts your mail, or Other.", warn: false };
  }

  return (
    <DialogFrame
      request={request}
      saving={saving}
      error={error ?? google.error}
      submitLabel={saving ? "Connecting…" : "Connect"}
      submitDisabled={saving || microsoft || google.busy}
      onSubmit={submit}
    >
      {showGoogle && (
        <>
          <GoogleButton control={google} label={stored ? "Use Sign in with Google instead" : "Sign in with Google"} />
          {!stored && <div className="divider">or sign in with a password</div>}
        </>
      )}
      {/* Labels stand beside their fields, not around them: the engine adds what a field it
          wraps holds (its placeholder or value) to the field's name. */}
      <div className="field">
        <label htmlFor={`${ids}-email`}>Email</label>
        <input
          id={`${ids}-email`}
          type="email"
          required
          placeholder="you@example.com"
          autoFocus={!stored}
          value={values.email}
          onChange={(e) => changeEmail(e.target.value)}
        />
      </div>
      <div className="field">
        <span id={`${ids}-provider`}>Mail provider</span>
        <div className="provider-buttons" role="group" aria-labelledby={`${ids}-provider`}>
          {PROVIDERS.map((p) => (
            <button
              key={p.id}
              type="button"
              className="ghost"
              aria-pressed={providerId === p.id}
              onClick={() => chooseProvider(p.id)}
            >
              {p.label}
            </button>
          ))}
        </div>
        {line && line.text !== "" && (
          <p className={line.warn ? "callout warn" : "hint"} role="status">
            {line.text}
          </p>
        )}
      </div>
      {providerId === "zoho" && (
        <div className="field">
          <label className="field">
            Zoho data center
            <select value={region} aria-describedby={`${ids}-zoho`} onChange={(e) => setRegion(e.target.value as ZohoRegion)}>
              {ZOHO_REGIONS.map((r) => (
                <option key={r.region} value={r.region}>
                  {zohoRegionLabel(r.region)}
                </option>
              ))}
            </select>
          </label>
          <span className="hint" id={`${ids}-zoho`}>The address you open Zoho Mail at, e.g. {ZOHO_EU_WEBMAIL}.</span>
        </div>
      )}
      <div className="field">
        <label htmlFor={`${ids}-name`}>Your name</label>
        <input
          id={`${ids}-name`}
          type="text"
          placeholder="Shown to people you email"
          value={values.display_name}
          onChange={(e) => setValues((v) => ({ ...v, display_name: e.target.value }))}
        />
      </div>
      <div className="field">
        <label htmlFor={`${ids}-password`}>App password</label>
        <div className="password-row">
          <input
            id={`${ids}-password`}
            ref={password}
            type={shown ? "text" : "password"}
            required
            autoComplete="off"
            autoFocus={stored !== null}
            aria-describedby={`${ids}-password-hint`}
          />
          <button type="button" className="ghost" onClick={() => setShown((s) => !s)}>
            {shown ? "Hide" : "Show"}
          </button>
        </div>
        <span className="hint" id={`${ids}-password-hint`}>
          {providerId === "gmail" && google.available && "Easier: Sign in with Google above. Otherwise: "}
          {chosen?.help ?? NO_PROVIDER_HELP}{" "}
          {helpPage && (
            <>
              <a
                href={helpPage}
                onClick={(e) => {
                  e.preventDefault();
                  rt.host.openUrl?.(helpPage).catch(() => undefined);
                }}
              >
                Open the page
              </a>{" "}
            </>
          )}
          It is stored in your system keyring (KWallet), never on disk.
        </span>
      </div>
      <div className="field">
        <button
          type="button"
          className="section-toggle"
          aria-expanded={serversOpen}
          onClick={() => setServersOpen((o) => !o)}
        >
          Server settings
        </button>
        {serversOpen && (
          <div className="servers" ref={servers}>
            <div className="server-row">
              <div className="field">
                <label htmlFor={`${ids}-imap`}>IMAP server</label>
                <input
                  id={`${ids}-imap`}
                  type="text"
                  required
                  value={shownValues.imap_host}
                  onChange={(e) => editServer("imap_host", e.target.value)}
                />
              </div>
              <div className="field port">
                <label htmlFor={`${ids}-imap-port`}>Port</label>
                <input
                  id={`${ids}-imap-port`}
                  type="number"
                  required
                  min={1}
                  max={65535}
                  aria-label="IMAP port"
                  value={shownValues.imap_port}
                  onChange={(e) => editServer("imap_port", e.target.value)}
                />
              </div>
            </div>
            <div className="server-row">
              <div className="field">
                <label htmlFor={`${ids}-smtp`}>SMTP server (outgoing)</label>
                <input
                  id={`${ids}-smtp`}
                  type="text"
                  required
                  value={shownValues.smtp_host}
                  onChange={(e) => editServer("smtp_host", e.target.value)}
                />
              </div>
              <div className="field port">
                <label htmlFor={`${ids}-smtp-port`}>Port</label>
                <input
                  id={`${ids}-smtp-port`}
                  type="number"
                  required
                  min={1}
                  max={65535}
                  aria-label="SMTP port"
                  value={shownValues.smtp_port}
                  onChange={(e) => editServer("smtp_port", e.target.value)}
                />
              </div>
            </div>
            <span className="hint" role="note">
              SMTP port 465 uses TLS, 587 uses STARTTLS.
            </span>
          </div>
        )}
      </div>
    </DialogFrame>
  );
}
