// The fake task server (tests/support/fake-task-server) as a child of the test, over plain HTTP on
// loopback, with its /_fake/ control interface.
import { spawn, type ChildProcess } from "node:child_process";
import { createInterface } from "node:readline";

const SCRIPT = new URL("../../tests/support/fake-task-server", import.meta.url).pathname;

export interface FakeTasks {
  url: string;
  token: string;
  control<T = unknown>(method: string, path: string, body?: unknown): Promise<T>;
  log(): Promise<{ method: string; target: string; headers: [string, string][] }[]>;
  stop(): Promise<void>;
}

export async function startFakeTasks(token = "tsk-e2e-token"): Promise<FakeTasks> {
  const child: ChildProcess = spawn("/usr/bin/python3", [SCRIPT, "--bind", "127.0.0.1", "--token", token], {
    stdio: ["ignore", "pipe", "inherit"],
  });
  const port = await new Promise<number>((resolve, reject) => {
    createInterface({ input: child.stdout! }).once("line", (line) => resolve(Number(line)));
    child.once("exit", (code) => reject(new Error(`fake-task-server exited with ${code}`)));
  });
  const url = `http://127.0.0.1:${port}`;
  const control = async <T>(method: string, path: string, body?: unknown): Promise<T> => {
    const res = await fetch(`${url}/_fake/${path}`, {
      method,
      body: body === undefined ? undefined : JSON.stringify(body),
      headers: body === undefined ? undefined : { "Content-Type": "application/json" },
    });
    if (!res.ok) throw new Error(`/_fake/${path}: HTTP ${res.status}`);
    const text = await res.text();
    return (text ? JSON.parse(text) : null) as T;
  };
  return {
    url,
    token,
    control,
    log: () => control("GET", "log"),
    stop: () =>
      new Promise<void>((resolve) => {
        if (child.exitCode !== null) return resolve();
        child.once("exit", () => resolve());
        child.kill("SIGTERM");
      }),
  };
}
