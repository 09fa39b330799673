/** @vitest-environment jsdom */
import { act, cleanup, fireEvent, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { AccountDialogRequest, AppState } from "../../src/state/app_state";
import { missingText } from "../../src/shell/required";
import { requestReauthentication } from "../../src/state/requests";
import type { AccountConfig } from "../../src/state/types";
import { account, deferred, settle, type Deferred } from "../support/fake_host";
import { renderShell } from "../support/render";

// A guard, not a timing target: the first render of the whole shell is slow on a loaded machine,
// and a timed-out test would leave its act() open under the next one.
vi.setConfig({ testTimeout: 30_000 });

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const A = "a@x.org";
const B = "b@x.org";
const FIRM = { imap_host: "imap.firm.example", imap_port: 993, smtp_host: "smtp.firm.example", smtp_port: 587 };

function open(
  request: Partial<AccountDialogRequest> = {},
  answers: Record<string, unknown> = {},
  state: Partial<AppState> = {},
) {
  return renderShell(
    { accountDialog: { account: null, mandatory: false, notice: null, ...request }, ...state },
    { google_available: true, list_accounts: [], list_cached: [], sync_folder: [], list_folders: [], get_watched_folders: {}, ...answers },
  );
}

const dialog = () => within(screen.getByRole("dialog"));
const input = (label: string) => dialog().getByLabelText(label) as HTMLInputElement;
const button = (name: string | RegExp) => dialog().getByRole("button", { name });
const pressed = () =>
  within(dialog().getByRole("group", { name: "Mail provider" }))
    .getAllByRole("button")
    .filter((b) => b.getAttribute("aria-pressed") === "true")
    .map((b) => b.textContent);
const serversOpen = () => button("Server settings").getAttribute("aria-expanded") === "true";

/** The discovery commands, each call answered by a deferred the test settles. */
function heldLookups() {
  const held: { cmd: string; domain: unknown; answer: Deferred }[] = [];
  const hold = (cmd: string) => (args: Record<string, unknown>) => {
    const answer = deferred();
    held.push({ cmd, domain: args.domain, answer });
    return answer.promise;
  };
  return {
    held,
    answers: { lookup_domain_config: hold("lookup_domain_config"), lookup_ispdb: hold("lookup_ispdb"), lookup_mx: hold("lookup_mx") },
    /** Answers the three first lookups of the round starting at `from`. */
    answer(from: number, config: unknown, ispdb: unknown = null, mx: unknown = []) {
      held[from].answer.resolve(config);
      held[from + 1].answer.resolve(ispdb);
      held[from + 2].answer.resolve(mx);
    },
  };
}

const typeAddress = (text: string) => fireEvent.change(input("Email"), { target: { value: text } });
const wait = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

describe("discovery in the form", () => {
  it("waits 700 ms after the last keystroke, then looks up, then applies servers with the section closed", async () => {
    vi.useFakeTimers();
    const l = heldLookups();
    open({}, l.answers);
    typeAddress("jo@firm.exampl");
    await wait(600);
    typeAddress("jo@firm.example");
    await wait(600);
    expect(l.held).toHaveLength(0);
    expect(dialog().getByText("For an address on your own domain, pick the service that hosts your mail, or Other.")).toBeTruthy();
    await wait(100);
    expect(l.held.map((h) => [h.cmd, h.domain])).toEqual([
      ["lookup_domain_config", "firm.example"],
      ["lookup_ispdb", "firm.example"],
      ["lookup_mx", "firm.example"],
    ]);
    expect(dialog().getByText("Looking up the mail servers for firm.example…")).toBeTruthy();
    l.answer(0, FIRM);
    await wait(0);
    expect(pressed()).toEqual(["Other"]);
    expect(serversOpen()).toBe(false);
    expect(dialog().getByText(/^Found imap\.firm\.example published by firm\.example\./)).toBeTruthy();
    fireEvent.click(button("Server settings"));
    expect([input("IMAP server").value, input("IMAP port").value, input("SMTP server (outgoing)").value, input("SMTP port").value]).toEqual([
      "imap.firm.example",
      "993",
      "smtp.firm.example",
      "587",
    ]);
  });

  it("finding nothing chooses Other with empty hosts and the section open, ports kept", async () => {
    vi.useFakeTimers();
    const l = heldLookups();
    open({}, l.answers);
    typeAddress("jo@firm.example");
    await wait(700);
    l.answer(0, null);
    await wait(0);
    expect(pressed()).toEqual(["Other"]);
    expect(serversOpen()).toBe(true);
    expect([input("IMAP server").value, input("IMAP port").value, input("SMTP server (outgoing)").value, input("SMTP port").value]).toEqual([
      "",
      "993",
      "",
      "465",
    ]);
    expect(dialog().getByText("Couldn't find the servers for firm.example. Pick your provider, or enter its servers below.")).toBeTruthy();
  });

  it("drops an answer after a provider click", async () => {
    vi.useFakeTimers();
    const l = heldLookups();
    open({}, l.answers);
    typeAddress("jo@firm.example");
    await wait(700);
    fireEvent.click(button("iCloud"));
    l.answer(0, FIRM);
    await wait(0);
    expect(pressed()).toEqual(["iCloud"]);
    expect(dialog().queryByText(/^Found/)).toBeNull();
  });

  it("drops the late answer of an earlier round for the same address (A → B → A)", async () => {
    vi.useFakeTimers();
    const l = heldLookups();
    open({}, l.answers);
    typeAddress("jo@firm.example");
    await wait(700);
    typeAddress("jo@other.example");
    typeAddress("jo@firm.example");
    await wait(700);
    expect(l.held).toHaveLength(6);
    l.answer(3, null);
    await wait(0);
    l.answer(0, FIRM);
    await wait(0);
    expect(dialog().getByText(/^Couldn't find the servers for firm\.example/)).toBeTruthy();
    expect(input("IMAP server").value).toBe("");
  });

  it("runs no lookup for a built-in provider's or Microsoft's address, nor for an edited account", async () => {
    vi.useFakeTimers();
    const l = heldLookups();
    open({}, l.answers);
    for (const address of ["jo@gmail.com", "jo@yahoo.co.jp", "jo@outlook.de", "jo@x"]) {
      typeAddress(address);
      await wait(1000);
    }
    cleanup();
    open({ account: account(A, { imap_host: "mail.firm.example" }) }, l.answers);
    typeAddress("jo@firm.example");
    await wait(1000);
    expect(l.held).toHaveLength(0);
  });
});

describe("form rules", () => {
  it("a Microsoft consumer address shows the warning and disables Connect", async () => {
    open();
    await userEvent.type(input("Email"), "jo@hotmail.com");
    expect(
      dialog().getByText(
        "Outlook.com, Hotmail and Microsoft 365 accounts need Microsoft's own sign-in, which Quillmere doesn't support yet.",
      ),
    ).toBeTruthy();
    expect((button("Connect") as HTMLButtonElement).disabled).toBe(true);
  });

  it("a Gmail address chooses Gmail and adds the Google prefix to the password hint", async () => {
    const { fake } = open();
    await act(settle);
    await userEvent.type(input("Email"), "jo@googlemail.com");
    expect(pressed()).toEqual(["Gmail"]);
    expect(button("Sign in with Google")).toBeTruthy();
    const description = /^Easier: Sign in with Google above\. Otherwise: Use an app password, not your Google password/;
    // The hint is the password field's description.
    const hint = document.getElementById(input("App password").getAttribute("aria-describedby") ?? "");
    expect(hint?.textContent).toMatch(description);
    expect(fake.names()).not.toContain("lookup_mx");
  });

  it("shows the Google part for an existing account only under Gmail", async () => {
    open({ account: account(A, { imap_host: "imap.gmail.com" }) });
    await act(settle);
    expect(button("Use Sign in with Google instead")).toBeTruthy();
    fireEvent.click(button("Yahoo"));
    expect(dialog().queryByRole("button", { name: /Sign in with Google/ })).toBeNull();
  });

  it("Zoho Mail offers the regions; the region picks the servers and the help page", async () => {
    const { rt } = open({ account: account(A, { email: "jo@firm.example", imap_host: "imappro.zoho.in" }) });
    const opened: string[] = [];
    rt.host.openUrl = async (url) => void opened.push(url);
    expect(pressed()).toEqual(["Zoho Mail"]);
    const region = dialog().getByRole("combobox", { name: "Zoho data center" }) as HTMLSelectElement;
    expect(region.value).toBe("in");
    expect(Array.from(region.options).map((o) => o.textContent)).toEqual([
      "United States / global (zoho.com)",
      "Europe (zoho.eu)",
      "India (zoho.in)",
      "Australia (zoho.com.au)",
    ]);
    await userEvent.selectOptions(region, "eu");
    await userEvent.click(button("Server settings"));
    expect([input("IMAP server").value, input("SMTP server (outgoing)").value]).toEqual(["imappro.zoho.eu", "smtppro.zoho.eu"]);
    await userEvent.click(dialog().getByRole("link", { name: "Open the page" }));
    expect(opened).toEqual(["https://accounts.zoho.eu/"]);
  });

  it("iCloud then Other starts Other from iCloud's servers", async () => {
    open();
    await userEvent.type(input("Email"), "jo@firm.example");
    await userEvent.click(button("iCloud"));
    await userEvent.click(button("Other"));
    expect(serversOpen()).toBe(true);
    expect([input("IMAP server").value, input("SMTP server (outgoing)").value, input("SMTP port").value]).toEqual([
      "imap.mail.me.com",
      "smtp.mail.me.com",
      "587",
    ]);
  });

  it("editing the SMTP port under Gmail switches to Other and keeps Gmail's other values", async () => {
    open();
    await userEvent.type(input("Email"), "jo@gmail.com");
    await userEvent.click(button("Server settings"));
    await userEvent.clear(input("SMTP port"));
    await userEvent.type(input("SMTP port"), "587");
    expect(pressed()).toEqual(["Other"]);
    expect([input("IMAP server").value, input("IMAP port").value, input("SMTP server (outgoing)").value, input("SMTP port").value]).toEqual([
      "imap.gmail.com",
      "993",
      "smtp.gmail.com",
      "587",
    ]);
  });

  it("an emptied port stays empty and stops the save", async () => {
    const { fake } = open();
    await userEvent.type(input("Email"), "jo@firm.example");
    await userEvent.click(button("Other"));
    await userEvent.type(input("IMAP server"), "imap.firm.example");
    await userEvent.type(input("SMTP server (outgoing)"), "smtp.firm.example");
    await userEvent.clear(input("IMAP port"));
    await userEvent.type(input("App password"), "pw");
    await userEvent.click(button("Connect"));
    expect(input("IMAP port").value).toBe("");
    expect(fake.names()).not.toContain("save_account");
  });

  it.each([
    ["an emptied host", "imap_host", ""],
    ["a host of only spaces", "imap_host", "   "],
    ["an outgoing host of only spaces", "smtp_host", "   "],
    ["an emptied port", "smtp_port", ""],
  ])("with Server settings closed, %s stops the save, opens the section and points at the field", async (_name, key, value) => {
    const stored = account(A, { ...FIRM, [key]: value });
    const { fake } = open({ account: stored }, { list_accounts: [stored] });
    expect(pressed()).toEqual(["Other"]);
    await userEvent.click(button("Server settings"));
    expect(serversOpen()).toBe(false);
    await userEvent.type(input("App password"), "pw{Enter}");
    expect(fake.names()).not.toContain("save_account");
    expect(serversOpen()).toBe(true);
    const label = { imap_host: "IMAP server", smtp_host: "SMTP server (outgoing)", smtp_port: "SMTP port" }[key]!;
    expect(document.activeElement).toBe(input(label));
    expect(input(label).validationMessage).toBe(missingText());
  });

  it("a password of only spaces stops the save as an empty one does; one with text is sent as typed", async () => {
    const { fake } = open({ account: account(A, FIRM) });
    await userEvent.type(input("App password"), "   ");
    await userEvent.click(button("Connect"));
    expect(fake.names()).not.toContain("save_account");
    expect(input("App password").validationMessage).toBe(missingText());
    await userEvent.type(input("App password"), "pw");
    await userEvent.click(button("Connect"));
    expect(fake.calls.find((c) => c.cmd === "save_account")?.args.password).toBe("   pw");
  });

  it("a stored Yahoo account opens with Yahoo, the password focused and empty, and needs it typed again", async () => {
    const { fake } = open({ account: account(A, { imap_host: "IMAP.mail.yahoo.com" }) });
    expect(pressed()).toEqual(["Yahoo"]);
    expect(document.activeElement).toBe(input("App password"));
    expect(input("App password").value).toBe("");
    expect(serversOpen()).toBe(false);
    await userEvent.click(button("Connect"));
    expect(fake.names()).not.toContain("save_account");
  });

  it("without a provider the error asks for one", async () => {
    // A discovery that never answers leaves the choice to the user.
    const { fake } = open({}, heldLookups().answers);
    expect(document.activeElement).toBe(input("Email"));
    await userEvent.type(input("Email"), "jo@firm.example");
    await userEvent.type(input("App password"), "pw");
    await userEvent.click(button("Connect"));
    expect(dialog().getByText("Choose your mail provider.")).toBeTruthy();
    expect(fake.names()).not.toContain("save_account");
  });

  it("connects with the effective account, the password and replaces; closes on success", async () => {
    const stored = account(A, { imap_host: "imap.mail.me.com", smtp_host: "smtp.mail.me.com", smtp_port: 587, watched: ["Lists"] });
    const { fake, rt } = open({ account: stored }, { list_accounts: [stored] });
    await userEvent.clear(input("Your name"));
    await userEvent.type(input("Your name"), "Jo");
    await userEvent.type(input("App password"), "app-pw{Enter}");
    await act(settle);
    const save = fake.calls.find((c) => c.cmd === "save_account")!;
    expect(save.args).toEqual({
      account: { ...stored, display_name: "Jo", imap_port: 993, smtp_port: 587 },
      password: "app-pw",
      replaces: A,
    });
    expect(rt.store.get().accountDialog).toBeNull();
  });

  it("a failed save shows its text and keeps every field, the password included", async () => {
    const { fake } = open({}, { save_account: () => Promise.reject({ kind: "auth", message: "NO" }) });
    await userEvent.type(input("Email"), "jo@gmail.com");
    await userEvent.type(input("App password"), "pw");
    await userEvent.click(button("Connect"));
    await act(settle);
    expect(dialog().getByText(/^Login failed\. Check the email address and app password/)).toBeTruthy();
    expect(input("Email").value).toBe("jo@gmail.com");
    expect(input("App password").value).toBe("pw");
    expect(button("Connect")).toBeTruthy();
    expect(fake.names().filter((n) => n === "save_account")).toHaveLength(1);
  });
});

describe("the dialog's frame", () => {
  it("mandatory: no Cancel, Escape and the backdrop do nothing", () => {
    const { rt } = open({ mandatory: true });
    expect(screen.getByRole("dialog", { name: "Sign in to your mailbox" })).toBeTruthy();
    expect(dialog().queryByRole("button", { name: "Cancel" })).toBeNull();
    fireEvent.keyDown(input("Email"), { key: "Escape" });
    fireEvent.mouseDown(document.querySelector(".backdrop")!);
    expect(rt.store.get().accountDialog).not.toBeNull();
  });

  it.each([
    ["Cancel", () => fireEvent.click(button("Cancel"))],
    ["Escape", () => fireEvent.keyDown(input("Email"), { key: "Escape" })],
  ])("not mandatory: %s closes it", (_name, act) => {
    const { rt } = open();
    expect(screen.getByRole("dialog", { name: "Add an account" })).toBeTruthy();
    act();
    expect(rt.store.get().accountDialog).toBeNull();
  });

  it("a press on the backdrop keeps it open with what was typed", async () => {
    const { rt } = open();
    await userEvent.type(input("App password"), "secret");
    fireEvent.mouseDown(document.querySelector(".backdrop")!);
    await userEvent.click(document.querySelector(".backdrop")!);
    expect(rt.store.get().accountDialog).not.toBeNull();
    expect(input("App password").value).toBe("secret");
  });

  it.each([
    ["password", "a@x.org: The server rejected your saved password. It may have been revoked. Enter a new app password."],
    ["google", "a@x.org: Google no longer accepts Quillmere's sign-in (it may have been revoked). Sign in with Google again."],
  ] as const)("re-authentication of a %s account shows its notice", async (auth, notice) => {
    const { rt } = renderShell({}, { list_accounts: [account(A, { auth })], google_available: true });
    await act(() => requestReauthentication(rt, A));
    expect(screen.getByRole("dialog", { name: "Account settings" })).toBeTruthy();
    expect(dialog().getByText(notice)).toBeTruthy();
    if (auth === "google") expect(dialog().getByText(A, { selector: "b" })).toBeTruthy();
  });

  it("a request for the same e-mail keeps the typed values; another e-mail rebuilds the form", async () => {
    const { rt } = open({ account: account(A, { display_name: "Ann" }) });
    await userEvent.clear(input("Your name"));
    await userEvent.type(input("Your name"), "Typed");
    await userEvent.type(input("App password"), "pw");
    act(() => rt.store.set({ accountDialog: { account: account(A, { display_name: "Ann" }), mandatory: false, notice: "Look again" } }));
    expect(input("Your name").value).toBe("Typed");
    expect(input("App password").value).toBe("pw");
    expect(dialog().getByText("Look again")).toBeTruthy();
    act(() => rt.store.set({ accountDialog: { account: account(B, { display_name: "Bea" }), mandatory: false, notice: null } }));
    expect(input("Your name").value).toBe("Bea");
    expect(input("App password").value).toBe("");
  });

  it("Sign out opens the confirmation above the dialog; Sign out there runs the sign-out", async () => {
    const { fake } = open({ account: account(A) }, { list_accounts: [] }, { accounts: [account(A)] });
    await userEvent.click(button("Sign out"));
    const confirmation = screen.getByRole("dialog", { name: "Sign out?" });
    expect(
      within(confirmation).getByText(
        "Quillmere forgets a@x.org on this device: the password and the downloaded mail. Your mail stays on the server.",
      ),
    ).toBeTruthy();
    expect(document.activeElement).toBe(within(confirmation).getByRole("button", { name: "Sign out" }));
    await userEvent.click(within(confirmation).getByRole("button", { name: "Sign out" }));
    await act(settle);
    expect(fake.calls.find((c) => c.cmd === "sign_out")?.args).toEqual({ account: A });
    expect(screen.getByRole("dialog", { name: "Sign in to your mailbox" })).toBeTruthy();
  });
});

describe("Google sign-in", () => {
  const cancels = (names: string[]) => names.filter((n) => n === "google_sign_in_cancel").length;

  it("the Cancel link re-sends the cancel every second until the sign-in answers, then shows its error", async () => {
    vi.useFakeTimers();
    const signIn = deferred<string>();
    const { fake } = open({}, { google_sign_in: () => signIn.promise });
    await wait(0);
    fireEvent.click(button("Sign in with Google"));
    expect(fake.calls.find((c) => c.cmd === "google_sign_in")?.args).toEqual({ replaces: null });
    expect(dialog().getByText(/Finish signing in in your browser…/)).toBeTruthy();
    expect((button("Connect") as HTMLButtonElement).disabled).toBe(true);
    const link = within(dialog().getByText(/Finish signing in/)).getByRole("button", { name: "Cancel" });
    fireEvent.click(link);
    expect(cancels(fake.names())).toBe(1);
    await wait(2000);
    expect(cancels(fake.names())).toBe(3);
    await act(async () => signIn.reject({ kind: "other", message: "Google sign-in was cancelled." }));
    await wait(3000);
    expect(cancels(fake.names())).toBe(3);
    expect(dialog().getByText("Google sign-in was cancelled.")).toBeTruthy();
    expect(button("Sign in with Google")).toBeTruthy();
  });

  it("closing while busy cancels; reopening before the answer starts no second sign-in", async () => {
    const signIn = deferred<string>();
    const { fake, rt } = open({}, { google_sign_in: () => signIn.promise });
    await act(settle);
    await userEvent.click(button("Sign in with Google"));
    await userEvent.click(dialog().getAllByRole("button", { name: "Cancel" }).at(-1)!);
    expect(rt.store.get().accountDialog).toBeNull();
    expect(cancels(fake.names())).toBe(1);
    act(() => rt.store.set({ accountDialog: { account: null, mandatory: false, notice: null } }));
    await act(settle);
    const again = button("Sign in with Google") as HTMLButtonElement;
    expect(again.disabled).toBe(true);
    fireEvent.click(again);
    expect(fake.names().filter((n) => n === "google_sign_in")).toHaveLength(1);
    await act(async () => signIn.reject({ kind: "other", message: "Google sign-in was cancelled." }));
    await act(settle);
    expect((button("Sign in with Google") as HTMLButtonElement).disabled).toBe(false);
    // The closed form's failure shows nowhere.
    expect(dialog().queryByText("Google sign-in was cancelled.")).toBeNull();
  });

  it("a late success after the form was rebuilt re-reads and reloads, and the new dialog stays", async () => {
    const signIn = deferred<string>();
    const added: AccountConfig = account("g@gmail.com", { auth: "google" });
    const { fake, rt } = open({}, { google_sign_in: () => signIn.promise, list_accounts: [account(B), added] });
    await act(settle);
    await userEvent.click(button("Sign in with Google"));
    act(() => rt.store.set({ accountDialog: { account: account(B), mandatory: false, notice: null } }));
    await act(async () => signIn.resolve("g@gmail.com"));
    await act(settle);
    expect(fake.names()).toEqual(expect.arrayContaining(["list_accounts", "list_folders"]));
    expect(rt.store.get().accountDialog?.account?.email).toBe(B);
    expect(rt.store.get().accounts).toContain(added);
    expect(rt.store.get().current.account).toBe("");
  });

  it("the Google form saves the display name, or says when this build cannot sign in with Google", async () => {
    const google = account("g@gmail.com", { auth: "google", display_name: "G" });
    const { fake, rt } = open({ account: google }, { google_available: false, list_accounts: [google] });
    await act(settle);
    expect(dialog().getByText("This build of Quillmere can't sign in with Google; sign out and use an app password.")).toBeTruthy();
    await userEvent.clear(input("Your name"));
    await userEvent.type(input("Your name"), " Gee {Enter}");
    await act(settle);
    expect(fake.calls.find((c) => c.cmd === "set_display_name")?.args).toEqual({ account: "g@gmail.com", displayName: " Gee " });
    expect(rt.store.get().accountDialog).toBeNull();
  });
});

describe("the password", () => {
  it("after typing, a failed save and closing, no attribute, console line or stored value holds it", async () => {
    const secret = "hunter2-Zq9";
    const logged: unknown[] = [];
    for (const level of ["log", "info", "warn", "error", "debug"] as const) {
      vi.spyOn(console, level).mockImplementation((...args) => void logged.push(...args));
    }
    const { rt } = open({}, { save_account: () => Promise.reject({ kind: "network", message: "refused" }) });
    await userEvent.type(input("Email"), "jo@gmail.com");
    await userEvent.type(input("App password"), secret);
    await userEvent.click(button("Show"));
    await userEvent.click(button("Connect"));
    await act(settle);
    const everywhere = () => [
      document.documentElement.outerHTML,
      JSON.stringify(rt.store.get()),
      JSON.stringify({ ...localStorage }),
      JSON.stringify({ ...sessionStorage }),
      logged.map(String).join("\n"),
    ];
    for (const text of everywhere()) expect(text).not.toContain(secret);
    await userEvent.click(button("Cancel"));
    for (const text of everywhere()) expect(text).not.toContain(secret);
    vi.restoreAllMocks();
  });
});
