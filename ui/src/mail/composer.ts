import { toCommandError, type FileDragEvent } from "../host";
import { showToast } from "../state/page";
import type { Runtime } from "../state/runtime";
import { createStore, type Store } from "../state/store";
import type { ComposerRequest, Draft, FileInfo } from "../state/types";
import { closeComposer } from "./composerProcedures";

// One open composer: the draft being edited, its attachment list and the send. Lives as long as
// the composer is shown; nothing of it is kept after closing.

export interface ComposerState {
  draft: Draft;
  copiesShown: boolean;
  sending: boolean;
  error: string | null;
  files: FileInfo[];
  dragging: boolean;
}

/** The list with the new files after it, in their order, leaving out paths already listed. */
export function appendFiles(list: FileInfo[], more: FileInfo[]): FileInfo[] {
  const paths = new Set(list.map((f) => f.path));
  const out = [...list];
  for (const f of more) {
    if (paths.has(f.path)) continue;
    paths.add(f.path);
    out.push(f);
  }
  return out.length === list.length ? list : out;
}

export interface ComposerSession {
  store: Store<ComposerState>;
  edit(change: Partial<Draft>): void;
  chooseFrom(account: string): void;
  showCopies(): void;
  removeFile(path: string): void;
  attachPicked(): Promise<void>;
  onFileDrag(event: FileDragEvent): Promise<void>;
  send(): Promise<void>;
  discard(): void;
}

export function createComposerSession(rt: Runtime, request: ComposerRequest): ComposerSession {
  const store = createStore<ComposerState>({
    draft: request.draft,
    copiesShown: request.draft.cc !== "" || request.draft.bcc !== "",
    sending: false,
    error: null,
    files: [],
    dragging: false,
  });

  const add = async (files: Promise<FileInfo[]>) => {
    try {
      const more = await files;
      store.set((s) => ({ files: appendFiles(s.files, more) }));
    } catch (e) {
      store.set({ error: toCommandError(e).message });
    }
  };

  return {
    store,
    edit(change) {
      store.set((s) => ({ draft: { ...s.draft, ...change } }));
    },
    chooseFrom(account) {
      store.set((s) => ({ draft: { ...s.draft, account } }));
      // The page closes the composer when this account signs out, not the one it opened with.
      if (rt.store.get().composer === request) rt.store.set({ composerFrom: account });
    },
    showCopies() {
      store.set({ copiesShown: true });
    },
    removeFile(path) {
      store.set((s) => ({ files: s.files.filter((f) => f.path !== path) }));
    },
    attachPicked() {
      return add(rt.host.invoke<FileInfo[]>("pick_files"));
    },
    async onFileDrag(event) {
      if (event.type === "enter" || event.type === "over") {
        store.set({ dragging: true });
      } else if (event.type === "leave") {
        store.set({ dragging: false });
      } else if (event.type === "drop") {
        store.set({ dragging: false });
        await add(rt.host.invoke<FileInfo[]>("describe_files", { paths: event.paths }));
      }
    },
    async send() {
      const s = store.get();
      if (s.sending) return;
      store.set({ sending: true, error: null });
      const draft: Draft = { ...s.draft, attachments: s.files.map((f) => f.path) };
      try {
        await rt.host.invoke("send_message", { draft });
      } catch (e) {
        store.set({ sending: false, error: toCommandError(e).message });
        return;
      }
      // Closed only if this composer is still the open one.
      if (rt.store.get().composer === request) closeComposer(rt);
      showToast(rt, "Message sent");
    },
    discard() {
      if (rt.store.get().composer === request) closeComposer(rt);
    },
  };
}
