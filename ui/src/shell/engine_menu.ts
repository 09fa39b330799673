// The web engine's own context menu is offered only where it helps: in a text field, or over
// selected text. The page's own menus open from their elements' handlers.
function wantsEngineMenu(target: EventTarget | null, doc: Document): boolean {
  if (target instanceof Element && target.closest("input, textarea")) return true;
  const selection = doc.getSelection();
  return selection !== null && !selection.isCollapsed && selection.toString() !== "";
}

export function installEngineMenuRule(doc: Document = document): void {
  doc.addEventListener("contextmenu", (e) => {
    if (!wantsEngineMenu(e.target, doc)) e.preventDefault();
  });
}
