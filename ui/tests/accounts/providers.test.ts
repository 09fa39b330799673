import { describe, expect, it } from "vitest";
import {
  addressOk,
  domainOf,
  isMicrosoftAddress,
  lookupHint,
  mxParents,
  presetServers,
  providerOfAccount,
  providerOfAddress,
  providerOfMx,
} from "../../src/accounts/providers";

describe("domain and address check", () => {
  it.each([
    ["A@B@Ex.COM ", "ex.com"],
    ["no at sign", ""],
    ["a@ Mail.Example.org ", "mail.example.org"],
  ])("domain of %j is %j", (address, domain) => {
    expect(domainOf(address)).toBe(domain);
  });

  it.each([
    ["a@b.cd", true],
    [" Jo.Doe+x@Mail.Example.ORG ", true],
    ["a@sub-1.example.de", true],
    ["a@b.c", false],
    ["a b@c.de", false],
    ["@x.de", false],
    ["a@x..de", false],
    ["a@x.d3", false],
    ["a@x", false],
    ["A@B@ex.com", false],
  ])("%j passes the check: %s", (address, ok) => {
    expect(addressOk(address)).toBe(ok);
  });
});

describe("provider of an address", () => {
  it.each([
    ["a@gmail.com", "gmail"],
    ["a@GoogleMail.com", "gmail"],
    ["a@mac.com", "icloud"],
    ["a@yahoo.co.jp", "yahoo"],
    ["a@yahoo.com", "yahoo"],
    ["a@ymail.com", "yahoo"],
    ["a@notyahoo.com", null],
    ["a@mail.yahoo.com", null],
    ["a@zohomail.com.au", "zoho"],
    ["a@zoho.eu", "zoho"],
    ["a@zoho.de", null],
    ["a@outlook.de", null],
    ["a@firm.example", null],
  ])("%s → %s", (address, id) => {
    expect(providerOfAddress(address)).toBe(id);
  });

  it.each([
    ["a@outlook.de", true],
    ["a@hotmail.co.uk", true],
    ["a@live.com", true],
    ["a@msn.com", true],
    ["a@outlookish.com", false],
    ["a@mail.outlook.com", false],
  ])("Microsoft consumer address %s: %s", (address, ms) => {
    expect(isMicrosoftAddress(address)).toBe(ms);
  });
});

describe("provider of a stored account and of an MX host", () => {
  it.each([
    ["IMAPPRO.ZOHO.IN", { provider: "zoho", region: "in" }],
    ["imap.zoho.com.au", { provider: "zoho", region: "com.au" }],
    ["imap.gmail.com", { provider: "gmail", region: "com" }],
    ["imap.mail.yahoo.com", { provider: "yahoo", region: "com" }],
    ["imap.mail.me.com", { provider: "icloud", region: "com" }],
    ["mail.firm.example", { provider: "other", region: "com" }],
  ])("account on %s", (imap_host, expected) => {
    expect(providerOfAccount({ imap_host })).toEqual(expected);
  });

  it.each([
    ["mx.zoho.eu", { kind: "provider", provider: "zoho", region: "eu" }],
    ["MX2.ZOHOMAIL.COM.AU", { kind: "provider", provider: "zoho", region: "com.au" }],
    ["zoho.eu.evil.example", null],
    ["aspmx.l.google.com", { kind: "provider", provider: "gmail", region: null }],
    ["googlemail.com", { kind: "provider", provider: "gmail", region: null }],
    ["notgoogle.com", null],
    ["x.mail.protection.outlook.com", { kind: "microsoft" }],
    ["mx.firm.example", null],
  ])("MX %s", (mx, expected) => {
    expect(providerOfMx(mx)).toEqual(expected);
  });
});

describe("parents and presets", () => {
  it.each([
    ["a.b.c.d.e", ["b.c.d.e", "c.d.e"]],
    ["A.b.c.d", ["b.c.d", "c.d"]],
    ["a.b.c", ["b.c"]],
    ["b.c", []],
  ])("parents of %s", (mx, parents) => {
    expect(mxParents(mx)).toEqual(parents);
  });

  it.each([
    ["zoho", "a@zoho.eu", "eu", { imap_host: "imap.zoho.eu", imap_port: 993, smtp_host: "smtp.zoho.eu", smtp_port: 465 }],
    ["zoho", "a@firm.example", "eu", { imap_host: "imappro.zoho.eu", imap_port: 993, smtp_host: "smtppro.zoho.eu", smtp_port: 465 }],
    ["icloud", "a@me.com", "com", { imap_host: "imap.mail.me.com", imap_port: 993, smtp_host: "smtp.mail.me.com", smtp_port: 587 }],
    ["gmail", "a@firm.example", "com", { imap_host: "imap.gmail.com", imap_port: 993, smtp_host: "smtp.gmail.com", smtp_port: 465 }],
    ["other", "a@firm.example", "com", null],
  ] as const)("%s for %s in %s", (id, address, region, expected) => {
    expect(presetServers(id, address, region)).toEqual(expected);
  });
});

describe("lookup hint", () => {
  const settings = { imap_host: "imap.firm.example", imap_port: 993, smtp_host: "smtp.firm.example", smtp_port: 465 };
  it.each([
    [null, "Looking up the mail servers for firm.example…"],
    [
      { kind: "provider", provider: "zoho", region: "eu", mx: "mx.zoho.eu" },
      "firm.example gets its mail through Zoho Mail (mx.zoho.eu).",
    ],
    [
      { kind: "servers", settings, source: "domain", mx: null },
      "Found imap.firm.example published by firm.example. Check them under Server settings if login fails.",
    ],
    [
      { kind: "servers", settings, source: "ispdb", mx: null },
      "Found imap.firm.example from Thunderbird's provider list. Check them under Server settings if login fails.",
    ],
    [
      { kind: "servers", settings, source: "ispdb-mx", mx: "mx1.host.example" },
      "Found imap.firm.example for its mail server mx1.host.example, from Thunderbird's provider list. Check them under Server settings if login fails.",
    ],
    [{ kind: "microsoft", mx: "x.outlook.com" }, ""],
    [{ kind: "none" }, "Couldn't find the servers for firm.example. Pick your provider, or enter its servers below."],
  ] as const)("%j", (result, text) => {
    expect(lookupHint("firm.example", result)).toBe(text);
  });
});
