import { useLayoutEffect, useState, type RefObject } from "react";

// While a modal is open, everything outside the topmost one is inert: neither the pointer nor
// the keys reach what lies behind it, and Tab wraps around inside it. Live regions behind it (the
// toast, the banner's text) stay out of the inert set, since an inert node is also dropped from the
// accessibility tree and its announcements are lost; only the controls inside them are made inert.
// The dialogs carry no aria-modal for the same reason: the GTK engine drops everything outside an
// aria-modal element from its tree, live regions included, while the inert rest already keeps
// assistive technology inside the modal.

const open = new Set<HTMLElement>();
let madeInert: Element[] = [];
let watcher: MutationObserver | null = null;

const LIVE = "[role=status], [role=alert], [role=log], [aria-live=polite], [aria-live=assertive]";

/** The open modal that comes last in the document, which is the one drawn on top. */
function topmost(): HTMLElement | null {
  let top: HTMLElement | null = null;
  for (const el of open) {
    if (!top || top.compareDocumentPosition(el) & Node.DOCUMENT_POSITION_FOLLOWING) top = el;
  }
  return top;
}

function makeInert(el: Element): void {
  // Inert set by someone else stays theirs.
  if (el.hasAttribute("inert")) return;
  el.setAttribute("inert", "");
  madeInert.push(el);
}

/** Makes an element behind the modal inert, all but the live regions in it. */
function silence(el: Element): void {
  if (el.hasAttribute("inert")) return;
  if (el.matches(CONTROLS)) {
    makeInert(el);
  } else if (el.matches(LIVE)) {
    for (const control of Array.from(el.querySelectorAll(CONTROLS))) makeInert(control);
  } else if (el.querySelector(LIVE)) {
    for (const child of Array.from(el.children)) silence(child);
  } else {
    makeInert(el);
  }
}

/** Marks everything outside the topmost modal inert, and only that, but for the live regions. */
function apply(): void {
  watcher?.disconnect();
  for (const el of madeInert) el.removeAttribute("inert");
  madeInert = [];
  const top = topmost();
  if (!top) return;
  for (let node: Element = top; node.parentElement; node = node.parentElement) {
    for (const sibling of Array.from(node.parentElement.children)) if (sibling !== node) silence(sibling);
    if (node.parentElement === document.body) break;
  }
  // What appears behind the modal while it is open (a banner, an error callout) is sorted too.
  watcher ??= new MutationObserver(changed);
  watcher.observe(document.body, { childList: true, subtree: true });
}

/** Whether added nodes need sorting: reachable ones outside the modal, or live regions in inert parts. */
function changed(records: MutationRecord[]): void {
  const top = topmost();
  if (!top) return;
  for (const record of records) {
    for (const node of Array.from(record.addedNodes)) {
      if (!(node instanceof Element) || top.contains(node)) continue;
      const behindInert = node.parentElement?.closest("[inert]") != null;
      if (!behindInert || node.matches(LIVE) || node.querySelector(LIVE) !== null) {
        apply();
        return;
      }
    }
  }
}

const TABBABLE = "a[href], button, input:not([type=hidden]), select, textarea, iframe, [tabindex], [contenteditable=true]";
// What a pointer or a key could work inside a live region.
const CONTROLS = `${TABBABLE}, [role=button], [role=link], summary`;

function tabbables(root: HTMLElement): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(TABBABLE)).filter(
    (el) =>
      el.tabIndex >= 0 &&
      !el.matches(":disabled") &&
      (typeof el.checkVisibility === "function" ? el.checkVisibility() : true),
  );
}

/**
 * Whether the key is Tab, with or without Shift. Under X, Shift+Tab types the keysym ISO_Left_Tab,
 * which the GTK engine reports with the key "Unidentified"; its key code and physical key still
 * say Tab.
 */
export function isTabKey(e: Pick<KeyboardEvent, "key" | "code" | "keyCode">): boolean {
  return e.key === "Tab" || (e.key === "Unidentified" && (e.code === "Tab" || e.keyCode === 9));
}

/** Tab and Shift+Tab at either end of the topmost modal, or from outside it, wrap around inside. */
function onKeyDown(e: KeyboardEvent): void {
  if (!isTabKey(e) || e.ctrlKey || e.altKey || e.metaKey) return;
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
