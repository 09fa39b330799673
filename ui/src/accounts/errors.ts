import { toCommandError } from "../host";

// What the dialog says when a save or a Google sign-in fails, by the error's kind.

export function saveErrorText(e: unknown): string {
  const { kind, message } = toCommandError(e);
  switch (kind) {
    case "auth":
      return "Login failed. Check the email address and app password, and that IMAP is turned on for your mailbox.";
    case "network":
      return `Couldn't reach the server. Check the server names and your connection. (${message})`;
    case "keyring":
      return `Logged in, but couldn't save the password to the system keyring: ${message}`;
    default:
      return message;
  }
}

export function googleErrorText(e: unknown): string {
  const { kind, message } = toCommandError(e);
  switch (kind) {
    case "auth":
      return `Google signed you in, but Gmail refused the login: ${message}`;
    case "network":
      return `Couldn't reach Google. Check your connection. (${message})`;
    case "keyring":
      return `Signed in, but couldn't save the sign-in to the system keyring: ${message}`;
    default:
      return message;
  }
}
