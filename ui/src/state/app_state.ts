import type {
  ComposerRequest,
  AccountConfig,
  Folder,
  FolderRow,
  ImageTrust,
  MessageAddress,
  MessageSummary,
  TasksSettings,
  WatchedMap,
} from "./types";

export interface Point {
  x: number;
  y: number;
}

export interface AccountDialogRequest {
  account: AccountConfig | null;
  mandatory: boolean;
  notice: string | null;
}

export type View = "mail" | "tasks";

/** The state every screen shares; lost when the page reloads. */
export interface AppState {
  accounts: AccountConfig[];
  folderRows: FolderRow[];
  watched: WatchedMap;
  current: Folder;
  /** null: no list yet (the pane says "Loading…"), which differs from an empty one. */
  messages: MessageSummary[] | null;
  selectedMessage: MessageAddress | null;
  /** True from the start of the page until its first sync ends, or no account is found. */
  firstSyncPending: boolean;
  /** Folder syncs running now; the syncing flag clears only when none runs. */
  syncsRunning: number;
  banner: string | null;
  accountDialog: AccountDialogRequest | null;
  composer: ComposerRequest | null;
  /** The From the user picked in the open composer; null while it is the draft's own account. */
  composerFrom: string | null;
  toast: string | null;
  contextTarget: { message: MessageAddress; at: Point } | null;
  deleteConfirmation: MessageAddress | null;
  signOutConfirmation: string | null;
  imageTrust: ImageTrust;
  searchText: string;
  searchResults: MessageSummary[] | null;
  /** The last failed search, so a query without results yet does not say "Searching…" for ever. */
  searchFailure: { query: string; message: string } | null;
  tasksSettings: TasksSettings | null;
  tasksSettingsRequest: { notice: string | null } | null;
  createTask: MessageAddress | null;
  view: View;
  selectedTask: string | null;
  refreshKey: number;
}

export function initialState(): AppState {
  return {
    accounts: [],
    folderRows: [],
    watched: {},
    current: { account: "", folder: "INBOX" },
    messages: null,
    selectedMessage: null,
    firstSyncPending: true,
    syncsRunning: 0,
    banner: null,
    accountDialog: null,
    composer: null,
    composerFrom: null,
    toast: null,
    contextTarget: null,
    deleteConfirmation: null,
    signOutConfirmation: null,
    imageTrust: { senders: [], domains: [] },
    searchText: "",
    searchResults: null,
    searchFailure: null,
    tasksSettings: null,
    tasksSettingsRequest: null,
    createTask: null,
    view: "mail",
    selectedTask: null,
    refreshKey: 0,
  };
}
