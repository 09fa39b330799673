import { emptyDraft, type ComposerRequest, type Draft, type MessageAddress, type MessageView } from "../state/types";

// Reply, reply-all and forward drafts made from a displayed message. Pure: the composer and the
// procedures that open it only hand these results on.

export type ReplyMode = "reply" | "replyAll" | "forward";

/**
 * The comparable form of one address-list entry ("Name <a@x>" or a bare address): the text inside
 * the first non-empty pair of angle brackets, else the whole entry, trimmed and lower-cased.
 */
export function addressKey(entry: string): string {
  const bracketed = /<([^>]+)>/.exec(entry);
  return (bracketed ? bracketed[1] : entry).trim().toLowerCase();
}

/** The subject unchanged when it already starts with the pattern, else the prefix before it. */
export function prefixedSubject(prefix: string, subject: string | null, pattern: RegExp): string {
  const trimmed = (subject ?? "").trim();
  if (pattern.test(trimmed)) return trimmed;
  return `${prefix} ${trimmed}`.trim();
}

const REPLY_PATTERN = /^re:/i;
const FORWARD_PATTERN = /^(fwd?|fw):/i;

export function replySubject(subject: string | null): string {
  return prefixedSubject("Re:", subject, REPLY_PATTERN);
}

export function forwardSubject(subject: string | null): string {
  return prefixedSubject("Fwd:", subject, FORWARD_PATTERN);
}

/** The message date for header lines: medium date and short time in the user's locale, or "". */
export function dateText(seconds: number | null, locale?: string): string {
  if (seconds === null) return "";
  return new Date(seconds * 1000).toLocaleString(locale, { dateStyle: "medium", timeStyle: "short" });
}

/** The quote of a reply: each line gets "> ", or only ">" when it is already quoted. */
export function quoteLines(text: string): string {
  return text
    .trimEnd()
    .split(/\r\n|\r|\n/)
    .map((line) => (line.startsWith(">") ? `>${line}` : `> ${line}`))
    .join("\n");
}

/** The thread's Message-IDs with the replied message's own last, unless it is already last. */
export function replyReferences(references: string[], messageId: string | null): string[] {
  const out = [...references];
  if (messageId && out[out.length - 1] !== messageId) out.push(messageId);
  return out;
}

/** The note shown for a forward whose attachments the core adds at sending. */
export function forwardNote(count: number): string | null {
  if (count <= 0) return null;
  return `${count} attachment${count > 1 ? "s" : ""} from the original will be included.`;
}

/** Recipients of a reply: To back to the sender (or Reply-To), Cc the rest for reply all. */
function replyRecipients(v: MessageView, account: string, all: boolean): { to: string[]; cc: string[] } {
  const own = account.toLowerCase();
  const fromSelf = v.from !== null && v.from !== "" && addressKey(v.from) === own;
  let targets: string[] = v.replyTo.length > 0 ? v.replyTo : v.from ? [v.from] : [];
  // Replying to one's own message means writing to the people it went to.
  if (fromSelf && v.replyTo.length === 0) targets = v.to;

  // One seen set across To and Cc: no address twice, and never the user's own.
  const seen = new Set([own]);
  const fresh = (list: string[]) =>
    list.filter((entry) => {
      const key = addressKey(entry);
      if (seen.has(key)) return false;
      seen.add(key);
      return true;
    });

  let to = fresh(targets);
  if (to.length === 0 && fromSelf && v.from) to = [v.from];
  const cc = all ? fresh([...v.to, ...v.cc]) : [];
  return { to, cc };
}

export function replyDraft(v: MessageView, m: MessageAddress, all: boolean, locale?: string): Draft {
  const { to, cc } = replyRecipients(v, m.account, all);
  const header = `On ${dateText(v.date, locale)}, ${v.from || "someone"} wrote:`;
  return {
    ...emptyDraft(m.account),
    to: to.join(", "),
    cc: cc.join(", "),
    subject: replySubject(v.subject),
    body: `\n\n${header}\n${quoteLines(v.quoteText)}`,
    inReplyTo: v.messageId || null,
    references: replyReferences(v.references, v.messageId),
    replyToUid: v.uid,
    sourceFolder: m.folder,
  };
}

export function forwardDraft(v: MessageView, m: MessageAddress, locale?: string): Draft {
  const block = [
    "---------- Forwarded message ----------",
    `From: ${v.from ?? ""}`,
    `Date: ${dateText(v.date, locale)}`,
    `Subject: ${v.subject ?? ""}`,
    `To: ${v.to.join(", ")}`,
  ];
  if (v.cc.length > 0) block.push(`Cc: ${v.cc.join(", ")}`);
  return {
    ...emptyDraft(m.account),
    subject: forwardSubject(v.subject),
    body: `\n\n${block.join("\n")}\n\n${v.quoteText}`,
    forwardUid: v.uid,
    sourceFolder: m.folder,
  };
}

/** The composer's opening request for a reply, a reply to all or a forward of a shown message. */
export function draftRequest(v: MessageView, m: MessageAddress, mode: ReplyMode, locale?: string): ComposerRequest {
  if (mode === "forward") return { draft: forwardDraft(v, m, locale), note: forwardNote(v.attachments.length) };
  return { draft: replyDraft(v, m, mode === "replyAll", locale), note: null };
}
