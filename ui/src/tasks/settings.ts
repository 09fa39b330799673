import { taskRefsOf } from "../mail/taskRefs";
import { showToast } from "../state/page";
import { refreshTasks } from "../state/requests";
import type { Runtime } from "../state/runtime";
import type { TasksSettings } from "../state/types";
import { tasksApi } from "./api";

// The task-server settings as the dialog changes them. These run apart from the dialog, so a save
// that ends after the dialog was closed still updates the page.

/** The token field trimmed; null when that is empty (the stored token then stays). */
export function tokenToSend(field: string): string | null {
  const t = field.trim();
  return t === "" ? null : t;
}

/** The address the buttons use: trimmed, without trailing "/". */
export function buttonAddress(field: string): string {
  return field.trim().replace(/\/+$/, "");
}

export interface ConnectionTest {
  user?: { display_name?: unknown; email?: unknown };
  workspaces?: unknown;
}

export function connectedText(body: unknown): string {
  const b = (typeof body === "object" && body !== null ? body : {}) as ConnectionTest;
  const n = Array.isArray(b.workspaces) ? b.workspaces.length : 0;
  return `Connected as ${String(b.user?.display_name ?? "")} <${String(b.user?.email ?? "")}> · ${n} workspace${n === 1 ? "" : "s"}`;
}

function applySettings(rt: Runtime, settings: TasksSettings): void {
  rt.store.set({ tasksSettings: settings, tasksSettingsRequest: null });
  taskRefsOf(rt).clear();
  refreshTasks(rt);
  showToast(rt, settings.has_token ? "Tasks connected" : "Tasks disconnected");
}

export async function saveTasksSettings(rt: Runtime, serverUrl: string, token: string | null): Promise<void> {
  applySettings(rt, await rt.host.invoke<TasksSettings>("save_tasks_settings", { serverUrl, token }));
}

export async function disconnectTasks(rt: Runtime): Promise<void> {
  applySettings(rt, await rt.host.invoke<TasksSettings>("disconnect_tasks"));
}

export function testTasksConnection(rt: Runtime, serverUrl: string, token: string | null): Promise<unknown> {
  return tasksApi(rt.host).testConnection(serverUrl, token);
}
