// The records the core sends to the page, as the page reads them.

export interface AccountConfig {
  email: string;
  display_name: string;
  imap_host: string;
  imap_port: number;
  smtp_host: string;
  smtp_port: number;
  watched?: string[] | null;
  auth: "password" | "google";
}

export type FolderRole = "inbox" | "drafts" | "sent" | "archive" | "junk" | "trash" | null;

export interface FolderRow {
  account: string;
  name: string;
  display: string;
  role: FolderRole;
  depth: number;
  unread: number;
}

export interface MessageSummary {
  account: string;
  folder: string;
  uid: number;
  fromName: string;
  fromAddress: string;
  toDisplay: string;
  subject: string;
  date: number | null;
  unread: boolean;
  messageId: string | null;
}

export interface Folder {
  account: string;
  folder: string;
}

export interface MessageAddress {
  account: string;
  folder: string;
  uid: number;
}

export interface ImageTrust {
  senders: string[];
  domains: string[];
}

export interface TasksSettings {
  server_url: string;
  has_token: boolean;
  last_workspace_id: string | null;
}

export type WatchedMap = Record<string, string[]>;

export interface Draft {
  account: string;
  to: string;
  cc: string;
  bcc: string;
  subject: string;
  body: string;
  inReplyTo: string | null;
  references: string[];
  replyToUid: number | null;
  forwardUid: number | null;
  sourceFolder: string | null;
  attachments: string[];
}

/** What the composer opens with: a draft and, for a forward with attachments, a note. */
export interface ComposerRequest {
  draft: Draft;
  note: string | null;
}

export function emptyDraft(account: string): Draft {
  return {
    account,
    to: "",
    cc: "",
    bcc: "",
    subject: "",
    body: "",
    inReplyTo: null,
    references: [],
    replyToUid: null,
    forwardUid: null,
    sourceFolder: null,
    attachments: [],
  };
}

/** One entry of a message's attachment list; its index is the attachment commands' index. */
export interface AttachmentInfo {
  name: string;
  mime: string;
  size: number;
}

/** A message prepared for display by `open_message` or `peek_message`. */
export interface MessageView {
  uid: number;
  subject: string | null;
  from: string | null;
  fromAddress: string | null;
  to: string[];
  cc: string[];
  replyTo: string[];
  date: number | null;
  messageId: string | null;
  references: string[];
  quoteText: string;
  html: string | null;
  text: string | null;
  hasRemoteContent: boolean;
  attachments: AttachmentInfo[];
}

/** A local regular file as `pick_files` and `describe_files` describe it. */
export interface FileInfo {
  path: string;
  name: string;
  size: number;
}
