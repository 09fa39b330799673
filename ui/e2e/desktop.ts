// The command host's scripted desktop: answers queued for its save dialog and file picker, and
// what reached the dialogs and the opener.
import type { Core } from "./harness";

export interface DesktopRecord {
  /** Paths handed to the opener. */
  opened: string[];
  saves: { title: string; default_name: string; start_dir: string | null }[];
  picks: string[];
}

async function post(core: Core, path: string, answers: unknown[]): Promise<void> {
  const res = await fetch(`http://127.0.0.1:${core.port}${path}`, { method: "POST", body: JSON.stringify(answers) });
  if (res.status !== 204) throw new Error(`${path}: HTTP ${res.status}`);
}

/** The save dialog's next answers: a file: URI each, null for a cancel (so is an empty queue). */
export const queueSaves = (core: Core, answers: (string | null)[]) => post(core, "/dialogs/save", answers);

/** The file picker's next answers: file: URIs each, null for a cancel (so is an empty queue). */
export const queuePicks = (core: Core, answers: (string[] | null)[]) => post(core, "/dialogs/open", answers);

export async function desktopRecord(core: Core): Promise<DesktopRecord> {
  const res = await fetch(`http://127.0.0.1:${core.port}/desktop`);
  return (await res.json()) as DesktopRecord;
}
