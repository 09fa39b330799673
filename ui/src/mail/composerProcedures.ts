import { toCommandError } from "../host";
import { reloadFolders } from "../state/folders";
import { addressOf, setUnread } from "../state/messages";
import type { Runtime } from "../state/runtime";
import type { ComposerRequest, MessageAddress, MessageView } from "../state/types";
import { draftRequest, type ReplyMode } from "./drafts";

// Opening and closing the one composer. "New message" is openNewMessage in state/requests.

/** Opens the composer with a request; an open one is replaced, as only one exists at a time. */
export function openComposer(rt: Runtime, request: ComposerRequest): void {
  rt.store.set({ composer: { draft: request.draft, note: request.note }, composerFrom: null });
}

export function closeComposer(rt: Runtime): void {
  rt.store.set({ composer: null, composerFrom: null });
}

/** Closes the composer when it sends from the given account (that account signed out). */
export function closeComposerOf(rt: Runtime, email: string): void {
  const s = rt.store.get();
  if (s.composer && (s.composerFrom ?? s.composer.draft.account) === email) closeComposer(rt);
}

/** Reply, reply all or forward from a view already loaded (the reader's buttons); no command. */
export function openReply(rt: Runtime, view: MessageView, message: MessageAddress, mode: ReplyMode): void {
  openComposer(rt, draftRequest(view, addressOf(message), mode));
}

/**
 * Reply, reply all or forward from the message menu: the message is opened first, which marks it
 * read, so the lists show it read and the folder counts are reloaded before the composer opens.
 */
export async function openForReply(rt: Runtime, message: MessageAddress, mode: ReplyMode): Promise<void> {
  const m = addressOf(message);
  let view: MessageView;
  try {
    view = await rt.host.invoke<MessageView>("open_message", { ...m });
  } catch (e) {
    rt.store.set({ banner: `Couldn't open the message: ${toCommandError(e).message}` });
    return;
  }
  setUnread(rt, m, false);
  void reloadFolders(rt);
  openComposer(rt, draftRequest(view, m, mode));
}
