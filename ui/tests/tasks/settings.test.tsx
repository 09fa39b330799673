/** @vitest-environment jsdom */
import { act, cleanup, fireEvent, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { TasksSettings } from "../../src/state/types";
import { buttonAddress, connectedText, tokenToSend } from "../../src/tasks/settings";
import { deferred, settle } from "../support/fake_host";
import { renderShell } from "../support/render";

vi.setConfig({ testTimeout: 30_000 });

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const STORED: TasksSettings = { server_url: "https://tasks.example.org", has_token: true, last_workspace_id: "w1" };
const NONE: TasksSettings = { server_url: "", has_token: false, last_workspace_id: null };
const ME = { user: { display_name: "Jo", email: "jo@x.org" }, workspaces: [{ id: "w1" }] };

function open(settings: TasksSettings, answers: Record<string, unknown> = {}, notice: string | null = null) {
  return renderShell(
    { tasksSettings: settings, tasksSettingsRequest: { notice } },
    { list_cached: [], sync_folder: [], list_folders: [], get_watched_folders: {}, ...answers },
  );
}

const dialog = () => within(screen.getByRole("dialog"));
const field = (label: string) => dialog().getByLabelText(label) as HTMLInputElement;
const button = (name: string | RegExp) => dialog().getByRole("button", { name }) as HTMLButtonElement;
const typeToken = (text: string) => fireEvent.input(field("API token"), { target: { value: text } });
const typeAddress = (text: string) => fireEvent.change(field("Server URL"), { target: { value: text } });

describe("derived values", () => {
  it.each([
    ["  tok  ", "tok"],
    ["   ", null],
    ["", null],
  ])("token %j is sent as %j", (typed, sent) => expect(tokenToSend(typed)).toBe(sent));

  it.each([
    [" https://t.example.org/// ", "https://t.example.org"],
    ["/", ""],
  ])("address %j gives %j to the buttons", (typed, out) => expect(buttonAddress(typed)).toBe(out));

  it.each([
    [[{}], "1 workspace"],
    [[], "0 workspaces"],
    [[{}, {}], "2 workspaces"],
  ])("a test result with %j ends in %j", (workspaces, end) =>
    expect(connectedText({ user: { display_name: "Jo", email: "jo@x.org" }, workspaces })).toBe(
      `Connected as Jo <jo@x.org> · ${end}`,
    ),
  );
});

describe("the settings dialog", () => {
  it("opens from the menu only once settings are loaded", () => {
    const { rt } = renderShell({ tasksSettings: null });
    fireEvent.click(screen.getByRole("button", { name: /more/i }));
    fireEvent.click(screen.getByRole("menuitem", { name: "Tasks settings…" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    act(() => rt.store.set({ tasksSettings: NONE }));
    fireEvent.click(screen.getByRole("button", { name: /more/i }));
    fireEvent.click(screen.getByRole("menuitem", { name: "Tasks settings…" }));
    expect(dialog().getByRole("heading", { name: "Tasks" })).toBeTruthy();
  });

  it("without a stored token: no Disconnect even after typing, blanks count as empty", () => {
    open({ ...NONE, server_url: "https://t.example.org" });
    expect(dialog().queryByRole("button", { name: "Disconnect" })).toBeNull();
    expect(button("Save").disabled).toBe(true);
    expect(button("Test connection").disabled).toBe(true);
    typeToken("   ");
    expect(button("Save").disabled).toBe(true);
    typeToken(" zq-secret-7 ");
    expect(button("Save").disabled).toBe(false);
    expect(button("Test connection").disabled).toBe(false);
    expect(dialog().queryByRole("button", { name: "Disconnect" })).toBeNull();
    // The typed token never reaches a DOM attribute.
    expect(document.body.innerHTML).not.toContain("zq-secret-7");
  });

  it("saves the address with the stored token kept, then closes, reloads tasks and toasts", async () => {
    const { rt, fake } = open(STORED, {
      save_tasks_settings: (a: Record<string, unknown>) => ({ server_url: a.serverUrl, has_token: true, last_workspace_id: null }),
    });
    const before = rt.store.get().refreshKey;
    typeAddress("https://other.example.org");
    await act(async () => fireEvent.submit(screen.getByRole("dialog")));
    await act(settle);
    expect(fake.calls.find((c) => c.cmd === "save_tasks_settings")?.args).toEqual({
      serverUrl: "https://other.example.org",
      token: null,
    });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(rt.store.get().tasksSettings?.server_url).toBe("https://other.example.org");
    expect(rt.store.get().refreshKey).toBe(before + 1);
    expect(rt.store.get().toast).toBe("Tasks connected");
  });

  it("sends a pasted token trimmed, and shows and hides it", async () => {
    const { fake } = open(NONE, { tasks_test_connection: { status: 200, body: ME } });
    typeAddress("https://t.example.org");
    typeToken("  secret-1 ");
    fireEvent.click(button("Show"));
    expect(field("API token").type).toBe("text");
    fireEvent.click(button("Hide"));
    expect(field("API token").type).toBe("password");
    await act(async () => fireEvent.click(button("Test connection")));
    await act(settle);
    expect(fake.calls.find((c) => c.cmd === "tasks_test_connection")?.args).toEqual({
      serverUrl: "https://t.example.org",
      token: "secret-1",
    });
    expect(dialog().getByText("Connected as Jo <jo@x.org> · 1 workspace")).toBeTruthy();
  });

  it("a failed test hides the notice; the next test clears error and result", async () => {
    const answers = [
      { status: 200, body: ME },
      { status: 401, body: { error: { message: "bad" } } },
    ];
    const next = deferred();
    let n = 0;
    open(STORED, { tasks_test_connection: () => (n++ < 2 ? answers[n - 1] : next.promise) }, "Tasks token is invalid or revoked.");
    expect(dialog().getByText("Tasks token is invalid or revoked.").className).toContain("warn");
    await act(async () => fireEvent.click(button("Test connection")));
    await act(settle);
    expect(dialog().getByText(/Connected as/)).toBeTruthy();
    await act(async () => fireEvent.click(button("Test connection")));
    await act(settle);
    expect(dialog().getByRole("alert").textContent).toBe("Tasks token is invalid or revoked.");
    expect(dialog().queryByText(/Connected as/)).toBeNull();
    expect(dialog().queryAllByText("Tasks token is invalid or revoked.")).toHaveLength(1);
    await act(async () => fireEvent.click(button("Test connection")));
    expect(button("Testing…").disabled).toBe(true);
    expect(dialog().queryByRole("alert")).toBeNull();
    await act(async () => next.resolve({ status: 200, body: { ...ME, workspaces: [] } }));
    await act(settle);
    expect(dialog().getByText("Connected as Jo <jo@x.org> · 0 workspaces")).toBeTruthy();
  });

  it("a save that ends after Escape still applies", async () => {
    const held = deferred();
    const { rt } = open(STORED, { save_tasks_settings: () => held.promise });
    await act(async () => fireEvent.submit(screen.getByRole("dialog")));
    expect(button("Saving…").disabled).toBe(true);
    expect(button("Cancel").disabled).toBe(true);
    fireEvent.keyDown(field("API token"), { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    await act(async () => held.resolve({ ...STORED, server_url: "https://new.example.org" }));
    await act(settle);
    expect(rt.store.get().tasksSettings?.server_url).toBe("https://new.example.org");
    expect(rt.store.get().toast).toBe("Tasks connected");
  });

  it("shows the core's refusal of a kept token for another origin and keeps what was typed", async () => {
    open(STORED, {
      save_tasks_settings: () => {
        throw { kind: "other", message: "Paste the API token again to use a different server." };
      },
    });
    typeAddress("https://elsewhere.example.org");
    await act(async () => fireEvent.submit(screen.getByRole("dialog")));
    await act(settle);
    expect(dialog().getByRole("alert").textContent).toBe("Paste the API token again to use a different server.");
    expect(field("Server URL").value).toBe("https://elsewhere.example.org");
    expect(button("Save").disabled).toBe(false);
  });

  it("disconnects with the toast, or shows the failure", async () => {
    let fail = true;
    const { rt } = open(STORED, {
      disconnect_tasks: () => {
        if (fail) throw { kind: "keyring", message: "locked" };
        return NONE;
      },
    });
    await act(async () => fireEvent.click(button("Disconnect")));
    await act(settle);
    expect(dialog().getByRole("alert").textContent).toBe("Couldn't read the Tasks token from the keyring: locked");
    fail = false;
    await act(async () => fireEvent.click(button("Disconnect")));
    await act(settle);
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(rt.store.get().tasksSettings).toEqual(NONE);
    expect(rt.store.get().toast).toBe("Tasks disconnected");
  });

  it("\"Get a token\" opens the address with one \"/\", its failure becomes the error", async () => {
    const { rt } = open({ ...STORED, server_url: "https://t.example.org//" });
    const opened: string[] = [];
    rt.host.openUrl = async (url) => {
      opened.push(url);
      if (opened.length > 1) throw new Error("no opener");
    };
    await act(async () => fireEvent.click(button("Get a token ↗")));
    expect(opened).toEqual(["https://t.example.org/"]);
    await act(async () => fireEvent.click(button("Get a token ↗")));
    await act(settle);
    expect(dialog().getByRole("alert").textContent).toBe("no opener");
    typeAddress(" ");
    expect(button("Get a token ↗").disabled).toBe(true);
  });
});
