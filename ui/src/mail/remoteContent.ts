import type { ImageTrust } from "../state/types";

// Whether a message's remote images may load, and which bar the reader shows about them.

// Domains shared by many unrelated people: trusting one would trust strangers.
export const PUBLIC_MAIL_DOMAINS: ReadonlySet<string> = new Set([
  "gmail.com",
  "googlemail.com",
  "outlook.com",
  "hotmail.com",
  "live.com",
  "msn.com",
  "yahoo.com",
  "ymail.com",
  "icloud.com",
  "me.com",
  "mac.com",
  "aol.com",
  "gmx.com",
  "gmx.net",
  "gmx.de",
  "web.de",
  "mail.com",
  "protonmail.com",
  "proton.me",
  "zoho.com",
  "yandex.com",
  "yandex.ru",
  "mail.ru",
  "fastmail.com",
]);

export type TrustKind = "sender" | "domain";

export interface TrustMatch {
  kind: TrustKind;
  value: string;
}

/** The text after the last "@", lower-cased; none without an "@" or with nothing after it. */
export function domainOf(address: string): string | null {
  const at = address.lastIndexOf("@");
  if (at < 0) return null;
  const domain = address.slice(at + 1).toLowerCase();
  return domain === "" ? null : domain;
}

export function trustMatch(fromAddress: string | null, trust: ImageTrust): TrustMatch | null {
  if (!fromAddress) return null;
  const address = fromAddress.toLowerCase();
  if (trust.senders.includes(address)) return { kind: "sender", value: address };
  const domain = domainOf(address);
  if (domain !== null && trust.domains.includes(domain)) return { kind: "domain", value: domain };
  return null;
}

export interface TrustRequest {
  label: string;
  kind: TrustKind;
  value: string;
}

export type RemoteBar =
  | { kind: "blocked"; trustOffers: TrustRequest[] }
  | { kind: "trusted"; text: string; match: TrustMatch }
  | null;

export interface RemoteState {
  allowed: boolean;
  bar: RemoteBar;
}

/** Remote content loads after "Load once" or when the sender or its domain is trusted. */
export function remoteState(
  view: { fromAddress: string | null; hasRemoteContent: boolean },
  trust: ImageTrust,
  loadOnce: boolean,
): RemoteState {
  const match = trustMatch(view.fromAddress, trust);
  const allowed = loadOnce || match !== null;
  if (!view.hasRemoteContent) return { allowed, bar: null };
  if (match) {
    const x = match.kind === "sender" ? match.value : `@${match.value}`;
    return { allowed, bar: { kind: "trusted", text: `Images load automatically for ${x}.`, match } };
  }
  if (allowed) return { allowed, bar: null };
  const trustOffers: TrustRequest[] = [];
  if (view.fromAddress) {
    trustOffers.push({ label: `Always for ${view.fromAddress}`, kind: "sender", value: view.fromAddress });
    const domain = domainOf(view.fromAddress);
    if (domain !== null && !PUBLIC_MAIL_DOMAINS.has(domain)) {
      trustOffers.push({ label: `Always for @${domain}`, kind: "domain", value: domain });
    }
  }
  return { allowed, bar: { kind: "blocked", trustOffers } };
}
