import { describe, expect, it } from "vitest";
import type { Invoke } from "../../src/host";
import { discover } from "../../src/accounts/discovery";
import { deferred, settle, type Deferred } from "../support/fake_host";

const A = { imap_host: "imap.a.example", imap_port: 993, smtp_host: "smtp.a.example", smtp_port: 465 };
const B = { imap_host: "imap.b.example", imap_port: 143, smtp_host: "smtp.b.example", smtp_port: 587 };
const FAIL = Symbol("fail");

type Table = Record<string, unknown>;

/** Answers "cmd domain" keys; FAIL rejects; unlisted answers null (lookup_mx: []). */
function lookups(table: Table) {
  const calls: string[] = [];
  const invoke: Invoke = async <T>(cmd: string, args: Record<string, unknown> = {}) => {
    const key = `${cmd} ${String(args.domain)}`;
    calls.push(key);
    const a = key in table ? table[key] : cmd === "lookup_mx" ? [] : null;
    if (a === FAIL) throw { kind: "network", message: "down" };
    return a as T;
  };
  return { invoke, calls };
}

describe("discovery", () => {
  it.each([
    [
      "autoconfig beats the ISP database",
      { "lookup_domain_config firm.example": A, "lookup_ispdb firm.example": B },
      { kind: "servers", settings: A, source: "domain", mx: null },
    ],
    ["the ISP database", { "lookup_ispdb firm.example": B }, { kind: "servers", settings: B, source: "ispdb", mx: null }],
    [
      "an MX host of Gmail",
      { "lookup_mx firm.example": ["aspmx.l.google.com", "alt1.aspmx.l.google.com"] },
      { kind: "provider", provider: "gmail", region: null, mx: "aspmx.l.google.com" },
    ],
    [
      "an MX host of Zoho Europe",
      { "lookup_mx firm.example": ["mx.zoho.eu"] },
      { kind: "provider", provider: "zoho", region: "eu", mx: "mx.zoho.eu" },
    ],
    [
      "an MX host of Microsoft",
      { "lookup_mx firm.example": ["firm-example.mail.protection.outlook.com"] },
      { kind: "microsoft", mx: "firm-example.mail.protection.outlook.com" },
    ],
    [
      "the ISP database through the second parent of the MX host",
      { "lookup_mx firm.example": ["mx1.eu.mail.host.example"], "lookup_ispdb mail.host.example": B },
      { kind: "servers", settings: B, source: "ispdb-mx", mx: "mx1.eu.mail.host.example" },
    ],
    ["no MX host", {}, { kind: "none" }],
    [
      "every lookup failing",
      { "lookup_domain_config firm.example": FAIL, "lookup_ispdb firm.example": FAIL, "lookup_mx firm.example": FAIL },
      { kind: "none" },
    ],
    [
      "the first two failing, the MX lookup answering",
      {
        "lookup_domain_config firm.example": FAIL,
        "lookup_ispdb firm.example": FAIL,
        "lookup_mx firm.example": ["mx.zoho.eu"],
      },
      { kind: "provider", provider: "zoho", region: "eu", mx: "mx.zoho.eu" },
    ],
    [
      "the domain lookup failing, the ISP database answering",
      { "lookup_domain_config firm.example": FAIL, "lookup_ispdb firm.example": B },
      { kind: "servers", settings: B, source: "ispdb", mx: null },
    ],
    [
      "answers that are no server settings",
      { "lookup_domain_config firm.example": { imap_host: "x" }, "lookup_ispdb firm.example": "junk", "lookup_mx firm.example": "mx" },
      { kind: "none" },
    ],
  ])("%s", async (_name, table, expected) => {
    expect(await discover(lookups(table).invoke, " Jo@Firm.Example ")).toEqual(expected);
  });

  it("sends the trimmed address with the domain lookup", async () => {
    const args: unknown[] = [];
    const invoke: Invoke = async <T>(cmd: string, a: Record<string, unknown> = {}) => {
      args.push([cmd, a]);
      return (cmd === "lookup_mx" ? [] : null) as T;
    };
    await discover(invoke, " Jo@Firm.Example ");
    expect(args).toEqual([
      ["lookup_domain_config", { domain: "firm.example", email: "Jo@Firm.Example" }],
      ["lookup_ispdb", { domain: "firm.example" }],
      ["lookup_mx", { domain: "firm.example" }],
    ]);
  });

  it("a five-label MX host: two parent lookups, the second after the first answered, nothing shorter", async () => {
    const pending = new Map<string, Deferred>();
    const calls: string[] = [];
    const invoke: Invoke = <T>(cmd: string, args: Record<string, unknown> = {}) => {
      const key = `${cmd} ${String(args.domain)}`;
      calls.push(key);
      const d = deferred();
      pending.set(key, d);
      return d.promise as Promise<T>;
    };
    const result = discover(invoke, "jo@firm.example");
    await settle();
    // All three go out before any answers.
    expect(calls).toEqual(["lookup_domain_config firm.example", "lookup_ispdb firm.example", "lookup_mx firm.example"]);
    pending.get("lookup_domain_config firm.example")!.resolve(null);
    pending.get("lookup_ispdb firm.example")!.reject({ kind: "network", message: "down" });
    pending.get("lookup_mx firm.example")!.resolve(["mx1.a.b.host.example", "mx2.host.example"]);
    await settle();
    expect(calls.slice(3)).toEqual(["lookup_ispdb a.b.host.example"]);
    pending.get("lookup_ispdb a.b.host.example")!.reject("refused");
    await settle();
    expect(calls.slice(3)).toEqual(["lookup_ispdb a.b.host.example", "lookup_ispdb b.host.example"]);
    pending.get("lookup_ispdb b.host.example")!.resolve(null);
    expect(await result).toEqual({ kind: "none" });
    expect(calls).toHaveLength(5);
  });
});
