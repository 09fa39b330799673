// Steps on the page's task screens shared by the browser files that drive them.
import type { Locator, Page } from "playwright-core";
import type { FakeTasks } from "./fake_tasks";

/** Connects the page to the fake task server through the settings dialog. */
export async function connectTasks(page: Page, tasks: FakeTasks): Promise<void> {
  await page.getByRole("button", { name: "More actions" }).click();
  await page.getByRole("menuitem", { name: "Tasks settings…" }).click();
  const dialog = page.getByRole("dialog");
  await dialog.getByLabel("Server URL").fill(tasks.url);
  await dialog.getByLabel("API token").fill(tasks.token);
  await dialog.getByRole("button", { name: "Save" }).click();
  await page.getByRole("status").getByText("Tasks connected").waitFor();
}

/** Shows the Tasks view, selects the task with this subject and answers its detail pane. */
export async function openTask(page: Page, subject: string): Promise<Locator> {
  await page.getByRole("navigation", { name: "Folders" }).getByRole("button", { name: /Tasks/ }).click();
  await page.getByRole("region", { name: "Tasks" }).getByRole("button", { name: new RegExp(subject) }).click();
  const pane = page.getByRole("region", { name: "Task" });
  await pane.getByRole("heading", { name: /^Attachments/ }).waitFor();
  return pane;
}

/**
 * Records every text that a status region (the toast) shows from now on, however briefly, so a
 * test can tell that one never appeared.
 */
export async function recordStatusTexts(page: Page): Promise<() => Promise<string[]>> {
  await page.evaluate(() => {
    const seen: string[] = [];
    const last = new WeakMap<Element, string>();
    const look = () => {
      for (const el of Array.from(document.querySelectorAll('[role="status"]'))) {
        const text = el.textContent ?? "";
        if (text !== "" && last.get(el) !== text) seen.push(text);
        last.set(el, text);
      }
    };
    look();
    seen.length = 0;
    new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true });
    Object.defineProperty(window, "__qmStatusTexts", { value: seen });
  });
  return () => page.evaluate(() => (window as unknown as { __qmStatusTexts: string[] }).__qmStatusTexts.slice());
}
