/** @vitest-environment jsdom */
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import { Confirmation } from "../../src/shell/Confirmation";
import { ContextMenu } from "../../src/shell/ContextMenu";
import { installEngineMenuRule } from "../../src/shell/engine_menu";

afterEach(cleanup);

function renderMenu() {
  const onClose = vi.fn();
  const chosen = vi.fn();
  render(
    <div>
      <div data-scroller style={{ overflow: "auto" }}>
        <p>outside</p>
      </div>
      <ContextMenu
        at={{ x: 10, y: 10 }}
        label="Message"
        onClose={onClose}
        entries={[
          { label: "Mark as read", action: chosen },
          "separator",
          { label: "Delete", action: chosen, danger: true },
          { label: "Unavailable", action: chosen, disabled: true },
        ]}
      />
    </div>,
  );
  return { onClose, chosen };
}

describe("context menu", () => {
  it("closes first, then runs the chosen entry; a disabled one cannot be chosen", async () => {
    const { onClose, chosen } = renderMenu();
    expect(screen.getAllByRole("separator")).toHaveLength(1);
    await userEvent.click(screen.getByRole("menuitem", { name: "Unavailable" }));
    expect(chosen).not.toHaveBeenCalled();
    const order: string[] = [];
    onClose.mockImplementation(() => order.push("close"));
    chosen.mockImplementation(() => order.push("action"));
    await userEvent.click(screen.getByRole("menuitem", { name: "Delete" }));
    expect(order).toEqual(["close", "action"]);
  });

  it.each([
    ["Escape", () => fireEvent.keyDown(screen.getByRole("menu"), { key: "Escape" })],
    ["a press outside", () => fireEvent.pointerDown(screen.getByText("outside"))],
    ["scrolling an inner element", () => fireEvent.scroll(document.querySelector("[data-scroller]")!)],
    ["the window losing focus", () => fireEvent.blur(window)],
  ])("closes on %s", (_name, act) => {
    const { onClose } = renderMenu();
    act();
    expect(onClose).toHaveBeenCalled();
  });

  it("a right-click on the menu opens nothing", () => {
    renderMenu();
    const event = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
    screen.getByRole("menuitem", { name: "Delete" }).dispatchEvent(event);
    expect(event.defaultPrevented).toBe(true);
  });
});

describe("confirmation", () => {
  function renderConfirmation() {
    const onConfirm = vi.fn();
    const onCancel = vi.fn();
    render(
      <Confirmation title="Sign out?" text="Your account goes." confirmLabel="Sign out" onConfirm={onConfirm} onCancel={onCancel} />,
    );
    return { onConfirm, onCancel, dialog: screen.getByRole("dialog", { name: "Sign out?" }) };
  }

  it("is a modal dialog with the confirm button focused; Enter confirms", async () => {
    const { onConfirm } = renderConfirmation();
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Sign out" }));
    await userEvent.keyboard("{Enter}");
    expect(onConfirm).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["Cancel", () => userEvent.click(screen.getByRole("button", { name: "Cancel" }))],
    ["Escape", () => userEvent.keyboard("{Escape}")],
    ["a press on the backdrop", () => fireEvent.mouseDown(document.querySelector(".backdrop")!)],
  ])("%s cancels", async (_name, act) => {
    const { onCancel, onConfirm } = renderConfirmation();
    await act();
    expect(onCancel).toHaveBeenCalledTimes(1);
    expect(onConfirm).not.toHaveBeenCalled();
  });

  it("a press inside the dialog does not cancel", () => {
    const { onCancel, dialog } = renderConfirmation();
    fireEvent.mouseDown(dialog);
    expect(onCancel).not.toHaveBeenCalled();
  });
});

describe("engine context menu", () => {
  it("is offered only in fields or over selected text", () => {
    document.body.innerHTML = `<p id="p">Some text</p><input id="i"><textarea id="t"></textarea>`;
    installEngineMenuRule(document);
    const right = (id: string) => {
      const e = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
      document.getElementById(id)!.dispatchEvent(e);
      return !e.defaultPrevented;
    };
    expect([right("p"), right("i"), right("t")]).toEqual([false, true, true]);
    const range = document.createRange();
    range.selectNodeContents(document.getElementById("p")!);
    document.getSelection()!.removeAllRanges();
    document.getSelection()!.addRange(range);
    expect(right("p")).toBe(true);
  });
});
