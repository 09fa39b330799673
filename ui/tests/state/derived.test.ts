import { describe, expect, it } from "vitest";
import { initialState, type AppState } from "../../src/state/app_state";
import { newInInbox } from "../../src/state/derived";
import { message, row } from "../support/fake_host";

const A = "a@x.org";
const list = (folder: string) => [message(A, folder, 1, true), message(A, folder, 2, true), message(A, folder, 3, false)];
const state = (folder: string, extra: Partial<AppState>): AppState => ({
  ...initialState(),
  current: { account: A, folder },
  messages: list(folder),
  ...extra,
});

describe("the new-mail badge", () => {
  it.each([
    ["INBOX with its row", "INBOX", { folderRows: [row(A, "INBOX")] }, 2],
    ["INBOX before any row was fetched", "INBOX", { folderRows: [] }, 2],
    ["INBOX missing from the account's rows", "INBOX", { folderRows: [row(A, "Sent", { role: "sent" })] }, 2],
    ["an inbox under another name", "Posteingang", { folderRows: [row(A, "Posteingang", { role: "inbox" })] }, 2],
    ["another folder without a row", "Old", { folderRows: [row(A, "INBOX")] }, 0],
    ["a folder with another role", "Sent", { folderRows: [row(A, "Sent", { role: "sent" })] }, 0],
  ] as [string, string, Partial<AppState>, number][])("%s", (_name, folder, extra, n) => {
    expect(newInInbox(state(folder, extra))).toBe(n);
  });
});
