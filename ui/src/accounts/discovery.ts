// Proposes servers for an address on a domain no built-in provider owns, from three lookups of
// the core. A lookup that fails, or answers something unreadable, counts as no answer.

import type { Invoke } from "../host";
import { domainOf, mxParents, providerOfMx, type DiscoveryResult, type ServerSettings } from "./providers";

function isPort(v: unknown): v is number {
  return Number.isInteger(v) && (v as number) >= 1 && (v as number) <= 65535;
}

function asSettings(v: unknown): ServerSettings | null {
  if (typeof v !== "object" || v === null) return null;
  const s = v as Record<string, unknown>;
  if (typeof s.imap_host !== "string" || typeof s.smtp_host !== "string") return null;
  if (!isPort(s.imap_port) || !isPort(s.smtp_port)) return null;
  return { imap_host: s.imap_host, imap_port: s.imap_port, smtp_host: s.smtp_host, smtp_port: s.smtp_port };
}

function asHosts(v: unknown): string[] {
  return Array.isArray(v) ? v.filter((h): h is string => typeof h === "string" && h !== "") : [];
}

function settingsOf(invoke: Invoke, cmd: string, args: Record<string, unknown>): Promise<ServerSettings | null> {
  return invoke(cmd, args).then(asSettings, () => null);
}

/** Never fails: the worst result is none. */
export async function discover(invoke: Invoke, address: string): Promise<DiscoveryResult> {
  const domain = domainOf(address);
  const [own, ispdb, mx] = await Promise.all([
    settingsOf(invoke, "lookup_domain_config", { domain, email: address.trim() }),
    settingsOf(invoke, "lookup_ispdb", { domain }),
    invoke("lookup_mx", { domain }).then(asHosts, () => []),
  ]);
  if (own) return { kind: "servers", settings: own, source: "domain", mx: null };
  if (ispdb) return { kind: "servers", settings: ispdb, source: "ispdb", mx: null };
  if (mx.length === 0) return { kind: "none" };
  const host = mx[0];
  const known = providerOfMx(host);
  if (known?.kind === "microsoft") return { kind: "microsoft", mx: host };
  if (known) return { kind: "provider", provider: known.provider, region: known.region, mx: host };
  // The parents one after another: the second is asked only when the first knows nothing.
  for (const parent of mxParents(host)) {
    const found = await settingsOf(invoke, "lookup_ispdb", { domain: parent });
    if (found) return { kind: "servers", settings: found, source: "ispdb-mx", mx: host };
  }
  return { kind: "none" };
}
