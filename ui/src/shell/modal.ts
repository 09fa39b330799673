import { useLayoutEffect, useState, type RefObject } from "react";

// While a modal is open, everything outside the topmost one is inert: neither the pointer nor
// the keys reach what lies behind it, and Tab wraps around inside it.

const open = new Set<HTMLElement>();
let madeInert: Element[] = [];
let watcher: MutationObserver | null = null;

/** The open modal that comes last in the document, which is the one drawn on top. */
function topmost(): HTMLElement | null {
  let top: HTMLElement | null = null;
  for (const el of open) {
    if (!top || top.compareDocumentPosition(el) & Node.DOCUMENT_POSITION_FOLLOWING) top = el;
  }
  return top;
}

/** Marks the siblings of the topmost modal and of each of its ancestors inert, and only those. */
function apply(): void {
  watcher?.disconnect();
  for (const el of madeInert) el.removeAttribute("inert");
  madeInert = [];
  const top = topmost();
  if (!top) return;
  // An element that appears behind the modal while it is open (a banner, say) is made inert too.
  watcher ??= new MutationObserver(apply);
  for (let node: Element = top; node.parentElement; node = node.parentElement) {
    const parent = node.parentElement;
    for (const sibling of Array.from(parent.children)) {
      // Inert set by someone else stays theirs.
      if (sibling === node || sibling.hasAttribute("inert")) continue;
      sibling.setAttribute("inert", "");
      madeInert.push(sibling);
    }
    watcher.observe(parent, { childList: true });
    if (parent === document.body) break;
  }
}

const TABBABLE = "a[href], button, input:not([type=hidden]), select, textarea, iframe, [tabindex], [contenteditable=true]";

function tabbables(root: HTMLElement): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(TABBABLE)).filter(
    (el) =>
      el.tabIndex >= 0 &&
      !el.matches(":disabled") &&
      (typeof el.checkVisibility === "function" ? el.checkVisibility() : true),
  );
}

/** Tab and Shift+Tab at either end of the topmost modal, or from outside it, wrap around inside. */
function onKeyDown(e: KeyboardEvent): void {
  if (e.key !== "Tab" || e.ctrlKey || e.altKey || e.metaKey) return;
  const top = topmost();
  if (!top) return;
  const list = tabbables(top);
  const at = document.activeElement;
  const back = e.shiftKey;
  // Whether the engine's own move stays inside: a tabbable follows (or precedes) the focus there.
  const stays =
    at !== null &&
    top.contains(at) &&
    list.some((el) => {
      const pos = at.compareDocumentPosition(el);
      return back
        ? pos & Node.DOCUMENT_POSITION_PRECEDING && !(pos & Node.DOCUMENT_POSITION_CONTAINS)
        : pos & Node.DOCUMENT_POSITION_FOLLOWING;
    });
  if (stays) return;
  e.preventDefault();
  (back ? list[list.length - 1] : list[0])?.focus();
}

/**
 * Makes the element a modal while the component is shown: the rest of the page inert, the focus
 * kept inside, and on closing given back to where it was when the modal opened.
 */
export function useModal(ref: RefObject<HTMLElement | null>): void {
  const [before] = useState(() => (typeof document === "undefined" ? null : (document.activeElement as HTMLElement | null)));
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    if (open.size === 0) document.addEventListener("keydown", onKeyDown, true);
    open.add(el);
    apply();
    if (!el.contains(document.activeElement)) tabbables(el)[0]?.focus();
    return () => {
      open.delete(el);
      apply();
      if (open.size === 0) document.removeEventListener("keydown", onKeyDown, true);
      // Once the element is gone: a development re-run of the effect keeps it, and the focus too.
      queueMicrotask(() => {
        if (el.isConnected) return;
        if (before?.isConnected && !before.closest("[inert]")) before.focus();
        const below = topmost();
        if (below && !below.contains(document.activeElement)) tabbables(below)[0]?.focus();
      });
    };
  }, [ref, before]);
}
