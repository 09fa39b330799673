import { describe, expect, it } from "vitest";
import { remoteState, trustMatch } from "../../src/mail/remoteContent";

const none = { senders: [], domains: [] };

describe("trust match", () => {
  it.each([
    ["no sender", null, none, null],
    ["sender, any case", "Ada@Corp.Example", { senders: ["ada@corp.example"], domains: [] }, { kind: "sender", value: "ada@corp.example" }],
    ["domain after the last @", "a@b@corp.example", { senders: [], domains: ["corp.example"] }, { kind: "domain", value: "corp.example" }],
    ["sender before domain", "ada@corp.example", { senders: ["ada@corp.example"], domains: ["corp.example"] }, { kind: "sender", value: "ada@corp.example" }],
    ["neither", "ada@corp.example", { senders: ["bo@corp.example"], domains: ["other.example"] }, null],
  ] as const)("%s", (_, from, trust, match) => {
    expect(trustMatch(from, { senders: [...trust.senders], domains: [...trust.domains] })).toEqual(match);
  });
});

describe("remote-content bars", () => {
  const view = (fromAddress: string | null, hasRemoteContent = true) => ({ fromAddress, hasRemoteContent });
  const labels = (s: ReturnType<typeof remoteState>) => (s.bar?.kind === "blocked" ? s.bar.trustOffers.map((o) => o.label) : s.bar);

  it.each([
    ["no sender: Load once only", view(null), none, false, []],
    ["public domain: no domain button", view("ada@gmail.com"), none, false, ["Always for ada@gmail.com"]],
    ["own domain: both", view("ada@corp.example"), none, false, ["Always for ada@corp.example", "Always for @corp.example"]],
    ["no domain after @", view("ada@"), none, false, ["Always for ada@"]],
    ["no remote content: no bar though trusted", view("ada@corp.example", false), { senders: ["ada@corp.example"], domains: [] }, false, null],
    ["no remote content: no bar when blocked", view("ada@corp.example", false), none, false, null],
    ["after Load once: no bar", view("ada@corp.example"), none, true, null],
  ] as const)("%s", (_, v, trust, once, expected) => {
    expect(labels(remoteState(v, { senders: [...trust.senders], domains: [...trust.domains] }, once))).toEqual(expected);
  });

  it.each([
    ["sender", { senders: ["ada@corp.example"], domains: [] }, "Images load automatically for ada@corp.example.", { kind: "sender", value: "ada@corp.example" }],
    ["domain", { senders: [], domains: ["corp.example"] }, "Images load automatically for @corp.example.", { kind: "domain", value: "corp.example" }],
  ])("trusted by %s: allowed, with the text and what Stop removes", (_, trust, text, match) => {
    const s = remoteState(view("ada@corp.example"), trust, false);
    expect(s).toEqual({ allowed: true, bar: { kind: "trusted", text, match } });
  });

  it("blocks until Load once when nothing matches", () => {
    expect(remoteState(view("ada@corp.example"), none, false).allowed).toBe(false);
    expect(remoteState(view("ada@corp.example"), none, true).allowed).toBe(true);
  });
});
