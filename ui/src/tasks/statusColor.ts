// A status colour comes from the task server and is put into the page's own styles: only a plain
// CSS colour may pass, so that no value can make the page load an address (url(), image-set(), …).

const HEX = /^#(?:[0-9a-f]{3,4}|[0-9a-f]{6}|[0-9a-f]{8})$/i;
const KEYWORD = /^[a-z]+$/i;
// A colour function with plain arguments: no nested parentheses, so nothing but numbers and units.
const FUNCTION = /^(?:rgba?|hsla?|hwb|lab|lch|oklab|oklch)\([0-9a-z.%+\-/,\s]*\)$/i;

/** The value when it is a CSS colour, else undefined (the element keeps its own colour). */
export function cssColor(value: unknown): string | undefined {
  if (typeof value !== "string") return undefined;
  const v = value.trim();
  if (v.length === 0 || v.length > 64) return undefined;
  return HEX.test(v) || KEYWORD.test(v) || FUNCTION.test(v) ? v : undefined;
}
