// What the page knows of the built-in mail providers: how to recognise one from an address, a
// stored account or an MX host, their servers, and the help each one offers. No React, no I/O.

import type { AccountConfig } from "../state/types";

export type ProviderId = "gmail" | "icloud" | "yahoo" | "zoho" | "other";

/** A Zoho data center, named by its domain suffix. */
export type ZohoRegion = "com" | "eu" | "in" | "com.au";

export interface ServerSettings {
  imap_host: string;
  imap_port: number;
  smtp_host: string;
  smtp_port: number;
}

export interface Provider {
  id: ProviderId;
  label: string;
  help: string;
  /** The help page, for Zoho the one of the chosen region; none for Other. */
  helpPage: ((region: ZohoRegion) => string) | null;
}

export const PROVIDERS: readonly Provider[] = [
  {
    id: "gmail",
    label: "Gmail",
    help: "Use an app password, not your Google password: turn on 2-Step Verification, then create one under Google Account → Security → App passwords.",
    helpPage: () => "https://myaccount.google.com/apppasswords",
  },
  {
    id: "icloud",
    label: "iCloud",
    help: "Use an app-specific password: Apple Account → Sign-In and Security → App-Specific Passwords (needs two-factor authentication).",
    helpPage: () => "https://account.apple.com/",
  },
  {
    id: "yahoo",
    label: "Yahoo",
    help: "Use an app password: Yahoo account → Account security → Generate app password.",
    helpPage: () => "https://login.yahoo.com/account/security",
  },
  {
    id: "zoho",
    label: "Zoho Mail",
    help: "Use an app password: Zoho account → Security → App Passwords. Also turn on IMAP in Zoho Mail: Settings → Mail Accounts → IMAP Access.",
    helpPage: (region) => `https://accounts.zoho.${region}/`,
  },
  {
    id: "other",
    label: "Other",
    help: "Your mailbox password, or an app password if your provider uses two-factor sign-in. Your provider lists the IMAP and SMTP servers.",
    helpPage: null,
  },
];

export const NO_PROVIDER_HELP = "Your mailbox password or app password.";

export function provider(id: ProviderId): Provider {
  return PROVIDERS.find((p) => p.id === id)!;
}

export const ZOHO_REGIONS: readonly { region: ZohoRegion; name: string }[] = [
  { region: "com", name: "United States / global" },
  { region: "eu", name: "Europe" },
  { region: "in", name: "India" },
  { region: "com.au", name: "Australia" },
];

export const DEFAULT_ZOHO_REGION: ZohoRegion = "com";

/** The region drop-down's label: its name and its Zoho mail domain. */
export function zohoRegionLabel(region: ZohoRegion): string {
  const name = ZOHO_REGIONS.find((r) => r.region === region)!.name;
  return `${name} (zoho.${region})`;
}

/** Where Europe's web mail opens, for the region hint. */
export const ZOHO_EU_WEBMAIL = "mail.zoho.eu";

export const MICROSOFT_SERVICE = "Outlook.com";
export const MICROSOFT_WARNING = `${MICROSOFT_SERVICE}, Hotmail and Microsoft 365 accounts need Microsoft's own sign-in, which Quillmere doesn't support yet.`;

const GMAIL_DOMAINS = ["gmail.com", "googlemail.com"];
const GOOGLE_MX_DOMAINS = ["google.com", "googlemail.com"];
const ICLOUD_DOMAINS = ["icloud.com", "me.com", "mac.com"];
const YAHOO_LABEL = "yahoo";
const YAHOO_DOMAINS = ["ymail.com", "rocketmail.com"];
const ZOHO_LABELS = ["zoho", "zohomail"];
const MICROSOFT_LABELS = ["outlook", "hotmail", "live", "msn"];
const MICROSOFT_MX_DOMAINS = ["outlook.com", "hotmail.com"];

const PRESETS: Record<"gmail" | "icloud" | "yahoo", ServerSettings> = {
  gmail: { imap_host: "imap.gmail.com", imap_port: 993, smtp_host: "smtp.gmail.com", smtp_port: 465 },
  icloud: { imap_host: "imap.mail.me.com", imap_port: 993, smtp_host: "smtp.mail.me.com", smtp_port: 587 },
  yahoo: { imap_host: "imap.mail.yahoo.com", imap_port: 993, smtp_host: "smtp.mail.yahoo.com", smtp_port: 465 },
};

function zohoHosts(region: ZohoRegion, business: boolean): ServerSettings {
  const pro = business ? "pro" : "";
  return { imap_host: `imap${pro}.zoho.${region}`, imap_port: 993, smtp_host: `smtp${pro}.zoho.${region}`, smtp_port: 465 };
}

/** The text after the last "@", trimmed and lower-cased; "" without an "@". */
export function domainOf(address: string): string {
  const at = address.lastIndexOf("@");
  return at < 0 ? "" : address.slice(at + 1).trim().toLowerCase();
}

const ADDRESS = /^[^@\s]+@(?:[A-Za-z0-9-]+\.)+[A-Za-z]{2,}$/;

export function addressOk(address: string): boolean {
  return ADDRESS.test(address.trim());
}

function firstLabel(domain: string): string | null {
  const dot = domain.indexOf(".");
  // A lone label has no suffix, so no brand-label rule matches it.
  return dot > 0 ? domain.slice(0, dot) : null;
}

/** The region of one of Zoho's own mail domains, or null. */
function zohoRegionOfDomain(domain: string): ZohoRegion | null {
  for (const label of ZOHO_LABELS) {
    for (const { region } of ZOHO_REGIONS) if (domain === `${label}.${region}`) return region;
  }
  return null;
}

function isMicrosoftDomain(domain: string): boolean {
  const label = firstLabel(domain);
  return label !== null && MICROSOFT_LABELS.includes(label);
}

export interface Recognised {
  provider: ProviderId;
  region: ZohoRegion | null;
}

function providerOfDomain(domain: string): Recognised | null {
  if (GMAIL_DOMAINS.includes(domain)) return { provider: "gmail", region: null };
  if (ICLOUD_DOMAINS.includes(domain)) return { provider: "icloud", region: null };
  if (firstLabel(domain) === YAHOO_LABEL || YAHOO_DOMAINS.includes(domain)) return { provider: "yahoo", region: null };
  const region = zohoRegionOfDomain(domain);
  if (region) return { provider: "zoho", region };
  return null;
}

/** The first built-in provider whose domains hold the address's domain, or null. */
export function providerOfAddress(address: string): ProviderId | null {
  return providerOfDomain(domainOf(address))?.provider ?? null;
}

export function isMicrosoftAddress(address: string): boolean {
  return isMicrosoftDomain(domainOf(address));
}

/** The provider an account opened for editing starts with; the region is the default unless Zoho. */
export function providerOfAccount(account: Pick<AccountConfig, "imap_host">): { provider: ProviderId; region: ZohoRegion } {
  const host = account.imap_host.toLowerCase();
  for (const { region } of ZOHO_REGIONS) {
    if (host === zohoHosts(region, false).imap_host || host === zohoHosts(region, true).imap_host) {
      return { provider: "zoho", region };
    }
  }
  for (const id of ["gmail", "icloud", "yahoo"] as const) {
    if (host === PRESETS[id].imap_host) return { provider: id, region: DEFAULT_ZOHO_REGION };
  }
  return { provider: "other", region: DEFAULT_ZOHO_REGION };
}

function isOrUnder(host: string, domain: string): boolean {
  return host === domain || host.endsWith(`.${domain}`);
}

export type MxProvider = { kind: "provider"; provider: ProviderId; region: ZohoRegion | null } | { kind: "microsoft" };

/** Who runs a mail exchanger: a built-in provider, Microsoft, or nobody known. */
export function providerOfMx(mx: string): MxProvider | null {
  const host = mx.toLowerCase();
  for (const label of ZOHO_LABELS) {
    for (const { region } of ZOHO_REGIONS) {
      if (isOrUnder(host, `${label}.${region}`)) return { kind: "provider", provider: "zoho", region };
    }
  }
  if (GOOGLE_MX_DOMAINS.some((d) => isOrUnder(host, d))) return { kind: "provider", provider: "gmail", region: null };
  if (MICROSOFT_MX_DOMAINS.some((d) => isOrUnder(host, d))) return { kind: "microsoft" };
  return null;
}

/** The host without its first label, then without its first two, while two labels remain. */
export function mxParents(mx: string): string[] {
  const labels = mx.toLowerCase().split(".");
  const parents: string[] = [];
  for (let drop = 1; drop <= 2 && labels.length - drop >= 2; drop++) parents.push(labels.slice(drop).join("."));
  return parents;
}

/** The servers a provider fixes for an address; null for Other. */
export function presetServers(id: ProviderId, address: string, region: ZohoRegion): ServerSettings | null {
  if (id === "other") return null;
  if (id === "zoho") return zohoHosts(region, zohoRegionOfDomain(domainOf(address)) === null);
  return { ...PRESETS[id] };
}

export type ServerSource = "domain" | "ispdb" | "ispdb-mx";

export type DiscoveryResult =
  | { kind: "servers"; settings: ServerSettings; source: ServerSource; mx: string | null }
  | { kind: "provider"; provider: ProviderId; region: ZohoRegion | null; mx: string }
  | { kind: "microsoft"; mx: string }
  | { kind: "none" };

function sourceText(domain: string, result: Extract<DiscoveryResult, { kind: "servers" }>): string {
  switch (result.source) {
    case "domain":
      return `published by ${domain}`;
    case "ispdb":
      return "from Thunderbird's provider list";
    case "ispdb-mx":
      return `for its mail server ${result.mx}, from Thunderbird's provider list`;
  }
}

/** The line under the provider buttons for a lookup of the domain; `result` is null while it runs. */
export function lookupHint(domain: string, result: DiscoveryResult | null): string {
  if (result === null) return `Looking up the mail servers for ${domain}…`;
  switch (result.kind) {
    case "provider":
      return `${domain} gets its mail through ${provider(result.provider).label} (${result.mx}).`;
    case "servers":
      return `Found ${result.settings.imap_host} ${sourceText(domain, result)}. Check them under Server settings if login fails.`;
    case "microsoft":
      return "";
    case "none":
      return `Couldn't find the servers for ${domain}. Pick your provider, or enter its servers below.`;
  }
}

/** Whether the page may look the domain up: it belongs to no built-in provider and is not Microsoft's. */
export function lookupUseful(address: string): boolean {
  const domain = domainOf(address);
  return providerOfDomain(domain) === null && !isMicrosoftDomain(domain);
}
