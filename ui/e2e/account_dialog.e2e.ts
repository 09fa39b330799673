import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Browser } from "playwright-core";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { autoconfigDocument, startDiscoveryStubs, type DiscoveryStubs } from "./discovery_stubs";
import { dovecot, launchBrowser, openPage, serveDist, startCore, type Core } from "./harness";

let browser: Browser;
let dist: Awaited<ReturnType<typeof serveDist>>;
let stubs: DiscoveryStubs;
let core: Core;
let caDir: string;

beforeAll(async () => {
  const { port } = dovecot();
  [browser, dist, stubs] = await Promise.all([
    launchBrowser(),
    serveDist(),
    startDiscoveryStubs({
      domains: ["firm.example", "nowhere.example"],
      autoconfig: { "firm.example": autoconfigDocument("firm.example", ["localhost", port], ["localhost", 465]) },
    }),
  ]);
  // The host trusts the stubs' authority besides Dovecot's.
  caDir = mkdtempSync(join(tmpdir(), "qm-ca-"));
  const bundle = join(caDir, "ca.pem");
  writeFileSync(bundle, `${readFileSync(process.env.SSL_CERT_FILE!, "utf8")}\n${stubs.caPem}`);
  core = await startCore({ endpoints: stubs.endpoints, env: { SSL_CERT_FILE: bundle } });
});
afterAll(async () => {
  await browser?.close();
  await Promise.all([dist?.close(), stubs?.close(), core?.stop()]);
  if (caDir) rmSync(caDir, { recursive: true, force: true });
});

describe("server discovery in the account dialog", () => {
  it.each([
    [
      "jo@firm.example",
      "Found localhost published by firm.example. Check them under Server settings if login fails.",
      false,
    ],
    [
      "jo@nowhere.example",
      "Couldn't find the servers for nowhere.example. Pick your provider, or enter its servers below.",
      true,
    ],
  ])("%s → %s", async (address, hint, sectionOpen) => {
    const page = await openPage(browser, { core, dist: dist.url });
    const dialog = page.getByRole("dialog", { name: "Sign in to your mailbox" });
    await dialog.getByLabel("Email").fill(address);
    await dialog.getByText(hint).waitFor({ timeout: 20_000 });
    expect(await dialog.getByRole("button", { name: "Other" }).getAttribute("aria-pressed")).toBe("true");
    expect(await dialog.getByRole("button", { name: "Server settings" }).getAttribute("aria-expanded")).toBe(String(sectionOpen));
    await page.context().close();
  });
});
