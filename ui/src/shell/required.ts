import { useLayoutEffect, type RefObject } from "react";

// The engine's `required` counts a field of only blanks as filled. These helpers count it as empty:
// the field is invalid with the text the engine gives an empty one, so the engine's own check
// stops the submit, names the field and focuses it.

type TextField = HTMLInputElement | HTMLTextAreaElement;

const FALLBACK = "Fill out this field.";

/** What the engine says of a required field left empty. */
export function missingText(): string {
  const probe = document.createElement("input");
  probe.required = true;
  return probe.validationMessage || FALLBACK;
}

// Only marks made here are ever taken back.
const marked = new WeakSet<TextField>();

function isTextField(el: EventTarget | null): el is TextField {
  return el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement;
}

/** Marks a required field that holds only blanks as missing, and takes the mark back once it holds text. */
export function markBlank(field: TextField): void {
  const blank = field.required && field.value !== "" && field.value.trim() === "";
  if (blank) {
    field.setCustomValidity(missingText());
    marked.add(field);
  } else if (marked.has(field)) {
    field.setCustomValidity("");
    marked.delete(field);
  }
}

function markAll(root: ParentNode): void {
  for (const el of Array.from(root.querySelectorAll("input[required], textarea[required]"))) {
    if (isTextField(el)) markBlank(el);
  }
}

/**
 * Focuses the first invalid field under `root` and shows its text; false when every field holds
 * what it must. For checks the engine does not run itself (a disabled submit, a key of our own).
 */
export function reportFirstInvalid(root: ParentNode | null): boolean {
  if (!root) return false;
  markAll(root);
  const field = root.querySelector<HTMLElement & { reportValidity(): boolean }>(
    "input:invalid, textarea:invalid, select:invalid",
  );
  if (!field) return false;
  field.focus();
  field.reportValidity();
  return true;
}

// Uncontrolled fields (a password) change without a render.
const onInput = (e: Event) => isTextField(e.target) && markBlank(e.target);

/** Keeps the required fields under `root` counting blanks as empty, whether typed or set by the page. */
export function useBlanksAsMissing(root: RefObject<HTMLElement | null>): void {
  // Every render: values the page sets (a stored account, a preset) come without an input event,
  // and the element may be another one by now.
  useLayoutEffect(() => {
    const el = root.current;
    if (!el) return;
    markAll(el);
    el.addEventListener("input", onInput, true);
    return () => el.removeEventListener("input", onInput, true);
  });
}
