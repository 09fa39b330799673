import { describe, expect, it } from "vitest";
import { cssColor } from "../../src/tasks/statusColor";

describe("a status colour", () => {
  it.each(["#0a0", "#0a0f", "#00aa00", "#00aa00ff", "green", "rebeccapurple", "rgb(0, 170, 0)", "rgba(0 170 0 / 50%)", "hsl(120deg 100% 33%)", "oklch(0.7 0.2 145)"])(
    "%s passes",
    (value) => expect(cssColor(value)).toBe(value),
  );

  it.each([
    ["an image address", "url(https://tracker.example/p.png)"],
    ["an address inside a colour function", "rgb(url(https://tracker.example/p))"],
    ["an image set", "image-set(\"https://tracker.example/p.png\" 1x)"],
    ["a gradient", "linear-gradient(red, blue)"],
    ["a second declaration", "red; background-image: url(https://tracker.example/p)"],
    ["a variable", "var(--accent)"],
    ["a bad hex", "#12345"],
    ["an empty text", "  "],
    ["a number", 42],
    ["nothing", undefined],
  ])("%s is refused", (_, value) => expect(cssColor(value)).toBeUndefined());
});
