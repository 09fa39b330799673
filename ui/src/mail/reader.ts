import { toCommandError } from "../host";
import { addressOf, messageOpened, sameMessage } from "../state/messages";
import { showToast } from "../state/page";
import type { Runtime } from "../state/runtime";
import { createStore, type Store } from "../state/store";
import type { ImageTrust, MessageAddress, MessageView } from "../state/types";
import type { TrustKind } from "./remoteContent";

// The reader's own state and procedures. The state belongs to the one selected message and is
// reset whenever the selection changes or the message is retried.

export interface ReaderState {
  /** The message this state belongs to, with the retry count that loaded it. */
  message: MessageAddress | null;
  retry: number;
  view: MessageView | null;
  loadError: string | null;
  loadOnce: boolean;
  attachmentError: string | null;
}

export function emptyReader(): ReaderState {
  return { message: null, retry: 0, view: null, loadError: null, loadOnce: false, attachmentError: null };
}

export function createReader(): Store<ReaderState> {
  return createStore(emptyReader());
}

function stillShown(reader: Store<ReaderState>, m: MessageAddress, retry: number): boolean {
  const s = reader.get();
  return s.message !== null && sameMessage(s.message, m) && s.retry === retry;
}

/** Opens the message; an answer for an earlier selection or an earlier try is dropped. */
export async function loadMessage(rt: Runtime, reader: Store<ReaderState>, m: MessageAddress, retry: number): Promise<void> {
  const message = addressOf(m);
  reader.set({ ...emptyReader(), message, retry });
  try {
    const view = await rt.host.invoke<MessageView>("open_message", { ...message });
    if (!stillShown(reader, message, retry)) return;
    if (typeof view !== "object" || view === null) throw "malformed reply to open_message: expected a message";
    reader.set({ view });
    await messageOpened(rt, message);
  } catch (e) {
    if (stillShown(reader, message, retry)) reader.set({ loadError: toCommandError(e).message });
  }
}

export function retryMessage(rt: Runtime, reader: Store<ReaderState>): void {
  const { message, retry } = reader.get();
  if (message) void loadMessage(rt, reader, message, retry + 1);
}

export async function openAttachment(rt: Runtime, reader: Store<ReaderState>, m: MessageAddress, index: number): Promise<void> {
  reader.set({ attachmentError: null });
  try {
    await rt.host.invoke("open_attachment", { ...addressOf(m), index });
  } catch (e) {
    if (stillShown(reader, m, reader.get().retry)) reader.set({ attachmentError: toCommandError(e).message });
  }
}

/** A chosen path says where the file went; a cancelled dialog says nothing. */
export async function saveAttachment(rt: Runtime, reader: Store<ReaderState>, m: MessageAddress, index: number): Promise<void> {
  reader.set({ attachmentError: null });
  try {
    const path = await rt.host.invoke<string | null>("save_attachment", { ...addressOf(m), index });
    if (path !== null && path !== undefined) showToast(rt, `Saved to ${path}`);
  } catch (e) {
    if (stillShown(reader, m, reader.get().retry)) reader.set({ attachmentError: toCommandError(e).message });
  }
}

/** The core's answer replaces the page's lists, so every message follows at once. */
export async function setImageTrust(rt: Runtime, kind: TrustKind, value: string, trusted: boolean): Promise<void> {
  try {
    const imageTrust = await rt.host.invoke<ImageTrust>("set_image_trust", { kind, value, trusted });
    rt.store.set({ imageTrust });
  } catch (e) {
    rt.store.set({ banner: `Couldn't save image setting: ${toCommandError(e).message}` });
  }
}
