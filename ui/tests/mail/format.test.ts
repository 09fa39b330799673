import { describe, expect, it } from "vitest";
import { formatMessageDate, formatSize } from "../../src/mail/format";

describe("formatSize", () => {
  it.each([
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1 KB"],
    [1536, "2 KB"],
    [1048575, "1024 KB"],
    [1048576, "1.0 MB"],
    [1572864, "1.5 MB"],
  ])("%i bytes → %s", (n, text) => expect(formatSize(n)).toBe(text));
});

describe("formatMessageDate", () => {
  // Tests run in UTC; the locale is fixed so the expected texts are stable.
  const now = new Date(Date.UTC(2024, 5, 15, 18, 30));
  const at = (y: number, m: number, d: number, h = 9, min = 5) => Date.UTC(y, m, d, h, min) / 1000;
  it.each([
    ["today: the time only", at(2024, 5, 15, 9, 5), "09:05"],
    ["this year: day and month", at(2024, 0, 3), "3 Jan"],
    ["last year: with the year", at(2023, 11, 31), "31 Dec 2023"],
    ["no date", null, ""],
  ])("%s", (_, seconds, text) => expect(formatMessageDate(seconds, now, "en-GB")).toBe(text));
});
