import { describe, expect, it } from "vitest";
import { formatMessageDate } from "../../src/mail/format";
import { listDate } from "../../src/tasks/dates";

describe("the task rows' date", () => {
  // Tests run in UTC. The rows must read exactly like the message list in any locale.
  const now = new Date(Date.UTC(2024, 5, 15, 18, 30));
  const at = (y: number, m: number, d: number, h = 9, min = 5) => Date.UTC(y, m, d, h, min) / 1000;
  const dates: [string, number | null][] = [
    ["today", at(2024, 5, 15, 0, 0)],
    ["yesterday", at(2024, 5, 14, 23, 59)],
    ["this year", at(2024, 0, 3)],
    ["last year, same day", at(2023, 5, 15)],
    ["no date", null],
  ];
  it.each(["en-GB", "en-US", "de-DE", "ja-JP", undefined])("matches the message list in %s", (locale) => {
    for (const [, seconds] of dates) expect(listDate(seconds, now, locale)).toBe(formatMessageDate(seconds, now, locale));
    // Formatters are kept per locale: another locale after this one still gets its own form.
    expect(listDate(at(2024, 0, 3), now, "fr-FR")).toBe(formatMessageDate(at(2024, 0, 3), now, "fr-FR"));
  });
});
