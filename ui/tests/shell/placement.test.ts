import { describe, expect, it } from "vitest";
import { placeMenu } from "../../src/shell/placement";

const viewport = { width: 1000, height: 800 };
const menu = { width: 180, height: 120 };

describe("menu placement", () => {
  it.each([
    { name: "room to the right and below: at the pointer", at: { x: 100, y: 100 }, to: { x: 100, y: 100 } },
    { name: "50 px from the right edge: left of the pointer", at: { x: 950, y: 100 }, to: { x: 770, y: 100 } },
    { name: "near the bottom: upwards", at: { x: 100, y: 750 }, to: { x: 100, y: 630 } },
    { name: "exactly 4 px clear of the right edge stays", at: { x: 816, y: 100 }, to: { x: 816, y: 100 } },
    { name: "one more pixel flips", at: { x: 817, y: 100 }, to: { x: 637, y: 100 } },
    { name: "flipped past the left edge: 4 px from it", at: { x: 100, y: 100 }, size: { width: 980, height: 10 }, to: { x: 4, y: 100 } },
    { name: "flipped past the top: 4 px from it", at: { x: 10, y: 50 }, size: { width: 10, height: 790 }, to: { x: 10, y: 4 } },
  ])("$name", ({ at, size, to }) => {
    expect(placeMenu(at, size ?? menu, viewport)).toEqual(to);
  });
});
