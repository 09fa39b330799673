import { describe, expect, it } from "vitest";
import {
  addressKey,
  dateText,
  draftRequest,
  forwardDraft,
  forwardSubject,
  quoteLines,
  replyDraft,
  replySubject,
} from "../../src/mail/drafts";
import { emptyDraft, type MessageView } from "../../src/state/types";

const ME = "me@x.org";
const at = { account: ME, folder: "Lists", uid: 7 };

function view(extra: Partial<MessageView> = {}): MessageView {
  return {
    uid: 7,
    subject: "hello",
    from: "Bo <bo@x.org>",
    fromAddress: "bo@x.org",
    to: [ME],
    cc: [],
    replyTo: [],
    date: null,
    messageId: "m1@x.org",
    references: [],
    quoteText: "hi",
    html: null,
    text: "hi",
    hasRemoteContent: false,
    attachments: [],
    ...extra,
  };
}

describe("subjects", () => {
  it.each([
    ["hello", "Re: hello", "Fwd: hello"],
    ["RE: hello", "RE: hello", "Fwd: RE: hello"],
    ["re:hello", "re:hello", "Fwd: re:hello"],
    ["", "Re:", "Fwd:"],
    [null, "Re:", "Fwd:"],
    ["   ", "Re:", "Fwd:"],
    ["Fwd: x", "Re: Fwd: x", "Fwd: x"],
    ["FW: x", "Re: FW: x", "FW: x"],
    ["  fwd:x  ", "Re: fwd:x", "fwd:x"],
    ["Fwx: y", "Re: Fwx: y", "Fwd: Fwx: y"],
  ])("%j → reply %j, forward %j", (subject, reply, forward) => {
    expect(replySubject(subject)).toBe(reply);
    expect(forwardSubject(subject)).toBe(forward);
  });
});

describe("address keys", () => {
  it.each([
    ["Bo <Bo@X.org>", "bo@x.org"],
    ["  BO@X.ORG ", "bo@x.org"],
    ["Odd <> name < bo@x.org >", "bo@x.org"],
    ["no brackets <here", "no brackets <here"],
  ])("%j → %j", (entry, key) => expect(addressKey(entry)).toBe(key));
});

describe("reply recipients", () => {
  it.each([
    ["from someone, no Reply-To: the sender", view(), false, "Bo <bo@x.org>", ""],
    ["Reply-To wins over From", view({ replyTo: ["List <list@x.org>", "ops@x.org"] }), false, "List <list@x.org>, ops@x.org", ""],
    ["only Reply-To is the user: nobody", view({ replyTo: ["Me <ME@x.org>"] }), false, "", ""],
    [
      "own message: its other recipients",
      view({ from: "Me <me@x.org>", to: ["ME@X.ORG", "Cy <cy@x.org>"] }),
      false,
      "Cy <cy@x.org>",
      "",
    ],
    ["own message to nobody else: back to oneself", view({ from: "Me <me@x.org>", to: [ME] }), false, "Me <me@x.org>", ""],
    [
      "reply all from B to me and C, cc B and D",
      view({ from: "B <b@x.org>", to: [ME, "C <c@x.org>"], cc: ["b@x.org", "D <d@x.org>"] }),
      true,
      "B <b@x.org>",
      "C <c@x.org>, D <d@x.org>",
    ],
    [
      "display name and capitals are one address",
      view({ from: "B <b@x.org>", to: ["Me Myself <ME@X.ORG>", "B@X.ORG", "c@x.org"], cc: ["Cee <C@x.org>"] }),
      true,
      "B <b@x.org>",
      "c@x.org",
    ],
    ["plain reply has no Cc", view({ cc: ["d@x.org"] }), false, "Bo <bo@x.org>", ""],
    ["no sender at all: nobody", view({ from: null, fromAddress: null }), false, "", ""],
  ])("%s", (_, v, all, to, cc) => {
    const d = replyDraft(v, at, all);
    expect([d.to, d.cc]).toEqual([to, cc]);
  });
});

describe("reply draft", () => {
  it.each([
    ["own id already last", ["a", "b"], "b", ["a", "b"], "b"],
    ["own id appended", ["a", "b"], "c", ["a", "b", "c"], "c"],
    ["no Message-ID", ["a", "b"], null, ["a", "b"], null],
  ])("references: %s", (_, references, messageId, expected, inReplyTo) => {
    const d = replyDraft(view({ references, messageId }), at, false);
    expect(d.references).toEqual(expected);
    expect(d.inReplyTo).toBe(inReplyTo);
  });

  it.each([
    ["hi\n> old\n\n\n", "> hi\n>> old"],
    ["a\r\n\r\nb  \n", "> a\n> \n> b"],
    ["", "> "],
    [" \n\n", "> "],
  ])("quotes %j", (text, quoted) => expect(quoteLines(text)).toBe(quoted));

  it("writes the header line and the quote under two empty lines, and keeps the thread", () => {
    const d = replyDraft(view({ date: 1700000000, quoteText: "hi\n> old\n\n" }), at, false, "en-GB");
    expect(d).toEqual({
      ...emptyDraft(ME),
      to: "Bo <bo@x.org>",
      subject: "Re: hello",
      body: "\n\nOn 14 Nov 2023, 22:13, Bo <bo@x.org> wrote:\n> hi\n>> old",
      inReplyTo: "m1@x.org",
      references: ["m1@x.org"],
      replyToUid: 7,
      sourceFolder: "Lists",
    });
  });

  it("without a date or sender the header line says so", () => {
    expect(replyDraft(view(), at, false).body.split("\n")[2]).toBe("On , Bo <bo@x.org> wrote:");
    expect(replyDraft(view({ from: null }), at, false).body.split("\n")[2]).toBe("On , someone wrote:");
    expect(dateText(null)).toBe("");
  });
});

describe("forward draft", () => {
  it("puts the block before the unquoted text and leaves the recipients empty", () => {
    const v = view({ date: 1700000000, to: [ME, "c@x.org"], quoteText: "> kept\nas is\n" });
    expect(forwardDraft(v, at, "en-GB")).toEqual({
      ...emptyDraft(ME),
      subject: "Fwd: hello",
      body:
        "\n\n---------- Forwarded message ----------\nFrom: Bo <bo@x.org>\nDate: 14 Nov 2023, 22:13\n" +
        "Subject: hello\nTo: me@x.org, c@x.org\n\n> kept\nas is\n",
      forwardUid: 7,
      sourceFolder: "Lists",
    });
  });

  it("adds a Cc line only when there are copies, and leaves missing fields empty", () => {
    const lines = (v: MessageView) => forwardDraft(v, at).body.split("\n").slice(2, 9);
    expect(lines(view({ from: null, subject: null, to: [], cc: ["d@x.org", "E <e@x.org>"] }))).toEqual([
      "---------- Forwarded message ----------",
      "From: ",
      "Date: ",
      "Subject: ",
      "To: ",
      "Cc: d@x.org, E <e@x.org>",
      "",
    ]);
    expect(lines(view())).not.toContainEqual(expect.stringMatching(/^Cc:/));
  });

  it.each([
    [0, null],
    [1, "1 attachment from the original will be included."],
    [3, "3 attachments from the original will be included."],
  ])("%i attachments → note %j", (n, note) => {
    const attachments = Array.from({ length: n }, (_, i) => ({ name: `f${i}`, mime: "text/plain", size: 1 }));
    expect(draftRequest(view({ attachments }), at, "forward").note).toBe(note);
    expect(draftRequest(view({ attachments }), at, "reply").note).toBeNull();
  });
});
