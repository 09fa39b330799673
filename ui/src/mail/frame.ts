// The message frame: the document it is given and the one message it may send to the page.
// The frame's sandbox (scripts only, opaque origin) and this document's policy are a second line
// behind the core's sanitiser: nothing in the message may load, run or reach the page.

export const LINK_MESSAGE = "quillmere-open-link";

/** A fresh nonce per build: a version-4 UUID in lower-case hex without its hyphens. */
export function newNonce(): string {
  return crypto.randomUUID().toLowerCase().replace(/-/g, "");
}

/** The scheme of the core's copies of a message's remote content, which it fetches once. */
export const REMOTE_SCHEME = "quillmere-remote:";

export function contentPolicy(nonce: string, remoteAllowed: boolean): string {
  const media = remoteAllowed ? `data: ${REMOTE_SCHEME} https: http:` : "data:";
  return [
    "default-src 'none'",
    `script-src 'nonce-${nonce}'`,
    "style-src 'unsafe-inline'",
    `img-src ${media}`,
    `font-src ${media}`,
  ].join("; ");
}

const FRAME_STYLE =
  "html{background:#fff}" +
  "body{margin:16px 20px;font:14px/1.5 system-ui,sans-serif;color:#1c1d21;overflow-wrap:anywhere}" +
  "img{max-width:100%;height:auto}" +
  "a{color:#2f6fed;cursor:pointer}";

// Runs inside the frame. Clicks and middle clicks on a link are handed to the page instead of
// navigating; the engine's menu shows only over selected text outside links.
const LINK_SCRIPT = `(function () {
  function link(node) {
    for (var n = node; n; n = n.parentNode) {
      if (n.nodeType === 1 && n.tagName === "A" && n.hasAttribute("href")) return n;
    }
    return null;
  }
  function follow(e) {
    var a = link(e.target);
    if (!a) return;
    e.preventDefault();
    parent.postMessage({ type: "${LINK_MESSAGE}", href: a.getAttribute("href") }, "*");
  }
  document.addEventListener("click", follow, true);
  document.addEventListener("auxclick", function (e) { if (e.button === 1) follow(e); }, true);
  document.addEventListener("contextmenu", function (e) {
    var s = window.getSelection();
    if (link(e.target) || !s || String(s) === "") e.preventDefault();
  }, true);
})();`;

/** The frame's whole document around the core's sanitised HTML, which goes in unchanged. */
export function buildSrcdoc(html: string, nonce: string, remoteAllowed: boolean): string {
  return (
    "<!DOCTYPE html><html><head>" +
    '<meta charset="utf-8">' +
    `<meta http-equiv="Content-Security-Policy" content="${contentPolicy(nonce, remoteAllowed)}">` +
    '<base target="_blank">' +
    `<style>${FRAME_STYLE}</style>` +
    `<script nonce="${nonce}">${LINK_SCRIPT}</script>` +
    `</head><body>${html}</body></html>`
  );
}

/**
 * The href of a link message from the frame, or null for anything else: another window's
 * message (the top page's own, another frame's), another type, or an href that is no string.
 */
export function linkFromMessage(event: Pick<MessageEvent, "source" | "data">, frame: Window | null | undefined): string | null {
  if (!frame || event.source !== frame) return null;
  const data: unknown = event.data;
  if (typeof data !== "object" || data === null) return null;
  const { type, href } = data as { type?: unknown; href?: unknown };
  if (type !== LINK_MESSAGE || typeof href !== "string") return null;
  return href;
}
