import { describe, expect, it } from "vitest";
import { keepEqualFolderRows, keepEqualSummaries, keepEqualWatched } from "../../src/state/lists";
import type { MessageSummary } from "../../src/state/types";
import { message, row } from "../support/fake_host";

const A = "a@x.org";
const fresh = (list: MessageSummary[]) => list.map((m) => ({ ...m }));

describe("answers equal to what is shown keep the shown objects", () => {
  const shown = [message(A, "INBOX", 3), message(A, "INBOX", 2), message(A, "INBOX", 1)];

  it("an equal list is the shown list itself", () => {
    expect(keepEqualSummaries(shown, fresh(shown))).toBe(shown);
  });

  it.each([
    ["one row changed", () => [shown[0], { ...shown[1], unread: true }, shown[2]].map((m) => ({ ...m })), [true, false, true]],
    ["a new row on top", () => fresh([message(A, "INBOX", 4), ...shown]), [false, true, true, true]],
    ["a row gone", () => fresh([shown[0], shown[2]]), [true, true]],
    ["same uid in another folder", () => fresh(shown).map((m, i) => (i === 0 ? { ...m, folder: "Archive" } : m)), [false, true, true]],
  ] as const)("%s: a new list, the unchanged rows the shown objects", (_, answer, kept) => {
    const out = keepEqualSummaries(shown, answer());
    expect(out).not.toBe(shown);
    expect(out.map((m) => shown.includes(m))).toEqual(kept);
  });

  it("no list shown yet, or an answer that is no list, is taken as it is", () => {
    const answer = fresh(shown);
    expect(keepEqualSummaries(null, answer)).toBe(answer);
    expect(keepEqualSummaries(shown, null as unknown as MessageSummary[])).toBeNull();
  });

  it("folder rows and the watched map likewise", () => {
    const rows = [row(A, "INBOX", { unread: 2 }), row(A, "Lists")];
    expect(keepEqualFolderRows(rows, rows.map((r) => ({ ...r })))).toBe(rows);
    const counted = keepEqualFolderRows(rows, [{ ...rows[0], unread: 3 }, { ...rows[1] }]);
    expect([counted[0] === rows[0], counted[1] === rows[1]]).toEqual([false, true]);
    const watched = { [A]: ["INBOX", "Lists"] };
    expect(keepEqualWatched(watched, { [A]: ["INBOX", "Lists"] })).toBe(watched);
    expect(keepEqualWatched(watched, { [A]: ["INBOX"] })).not.toBe(watched);
  });
});
