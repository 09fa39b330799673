import { describe, expect, it } from "vitest";
import { googleErrorText, saveErrorText } from "../../src/accounts/errors";

describe("error texts", () => {
  it.each([
    [
      { kind: "auth", message: "NO [AUTHENTICATIONFAILED]" },
      "Login failed. Check the email address and app password, and that IMAP is turned on for your mailbox.",
      "Google signed you in, but Gmail refused the login: NO [AUTHENTICATIONFAILED]",
    ],
    [
      { kind: "network", message: "timed out" },
      "Couldn't reach the server. Check the server names and your connection. (timed out)",
      "Couldn't reach Google. Check your connection. (timed out)",
    ],
    [
      { kind: "keyring", message: "locked" },
      "Logged in, but couldn't save the password to the system keyring: locked",
      "Signed in, but couldn't save the sign-in to the system keyring: locked",
    ],
    [{ kind: "other", message: "a@x.org is already added." }, "a@x.org is already added.", "a@x.org is already added."],
    [{ kind: "needs_setup", message: "No account a@x.org" }, "No account a@x.org", "No account a@x.org"],
    ["missing field `password`", "missing field `password`", "missing field `password`"],
  ])("%j", (error, save, google) => {
    expect(saveErrorText(error)).toBe(save);
    expect(googleErrorText(error)).toBe(google);
  });
});
