import { describe, expect, it } from "vitest";
import { buildSrcdoc, contentPolicy, linkFromMessage, newNonce } from "../../src/mail/frame";

const N = "0123456789abcdef0123456789abcdef";

describe("frame document", () => {
  it.each([
    [false, "default-src 'none'; script-src 'nonce-N'; style-src 'unsafe-inline'; img-src data:; font-src data:"],
    [true, "default-src 'none'; script-src 'nonce-N'; style-src 'unsafe-inline'; img-src data: quillmere-remote: https: http:; font-src data: quillmere-remote: https: http:"],
  ])("policy with remote content allowed %s", (allowed, policy) => {
    expect(contentPolicy("N", allowed)).toBe(policy);
  });

  it("holds, in order, doctype, charset, policy, base, style, nonce script and the HTML unchanged", () => {
    const html = '<p title="a&amp;b">x</p><img src="https://t.example/p.gif">';
    const doc = buildSrcdoc(html, N, false);
    const order = [
      "<!DOCTYPE html>",
      '<meta charset="utf-8">',
      `<meta http-equiv="Content-Security-Policy" content="${contentPolicy(N, false)}">`,
      '<base target="_blank">',
      "<style>html{background:#fff}",
      `<script nonce="${N}">`,
      `<body>${html}</body>`,
    ].map((part) => doc.indexOf(part));
    expect(order.every((at) => at >= 0)).toBe(true);
    expect([...order].sort((a, b) => a - b)).toEqual(order);
    expect(doc.endsWith("</body></html>")).toBe(true);
    // Only the page's own script carries the nonce.
    expect(doc.split(N).length - 1).toBe(2);
  });

  it("draws a new 32-character lower-case hex nonce each time", () => {
    const nonces = new Set(Array.from({ length: 50 }, newNonce));
    expect(nonces.size).toBe(50);
    for (const n of nonces) expect(n).toMatch(/^[0-9a-f]{32}$/);
  });
});

describe("link messages from the frame", () => {
  const frame = {} as Window;
  const other = {} as Window;
  it.each([
    ["the frame's link", frame, { type: "quillmere-open-link", href: "https://x" }, "https://x"],
    ["an empty href is still a string", frame, { type: "quillmere-open-link", href: "" }, ""],
    ["another window", other, { type: "quillmere-open-link", href: "https://x" }, null],
    ["no source", null, { type: "quillmere-open-link", href: "https://x" }, null],
    ["another type", frame, { type: "open-link", href: "https://x" }, null],
    ["href not a string", frame, { type: "quillmere-open-link", href: { toString: (): string => "https://x" } }, null],
    ["no object", frame, "https://x", null],
    ["null data", frame, null, null],
  ] as const)("%s", (_, source, data, href) => {
    expect(linkFromMessage({ source: source as MessageEventSource | null, data }, frame)).toBe(href);
  });

  it("takes nothing while the frame has no window", () => {
    expect(linkFromMessage({ source: null, data: { type: "quillmere-open-link", href: "https://x" } }, null)).toBeNull();
  });
});
