import { beforeEach, describe, expect, it } from "vitest";
import { app } from "../app/app";
import { setInvoke } from "../app/core";
import { freshPage } from "../chat/test_page";
import { closeDialog } from "../ui/dialog";
import { openSettings } from "./settings";

const settle = () => new Promise((r) => setTimeout(r, 0));
const panel = () => document.querySelector<HTMLElement>("#modal .settings-panel")!;

describe("a settings section before its first answer", () => {
  let answer: (cmd: string) => Promise<unknown>;
  beforeEach(() => {
    freshPage();
    closeDialog();
    setInvoke(async <T,>(cmd: string): Promise<T> => (await answer(cmd)) as T);
  });

  const sections: [string, string, string][] = [
    ["connections", "state_get", "Web research — Firecrawl"],
    ["security", "state_get", "How Quenmoor asks for approval"],
    ["notifications", "state_get", "While you’re in another app"],
  ];

  it.each(sections)("%s shows that it is loading until %s answers", async (section, cmd, drawn) => {
    let release: () => void = () => {};
    const held = new Promise<void>((r) => (release = r));
    answer = async (c) => {
      if (c === cmd) await held;
      return c === "security_status" ? { detail: "Enforced" } : null;
    };
    openSettings(section);
    await settle();
    const status = panel().querySelector('[role="status"]');
    expect(status?.textContent).toBe("Loading…");
    expect(panel().textContent).not.toContain(drawn);
    release();
    await settle();
    await settle();
    expect(panel().querySelector('[role="status"]')).toBeNull();
    expect(panel().textContent).toContain(drawn);
    closeDialog();
  });

  // The account section says what it is loading, in its own words, and
  // that it did not load when the service refuses.
  it("account shows that it is loading until account_me answers", async () => {
    app.accountsEnabled = true;
    let release: () => void = () => {};
    const held = new Promise<void>((r) => (release = r));
    answer = async (c) => {
      if (c === "account_me") {
        await held;
        throw new Error("Quenmoor can't reach its servers.");
      }
      return null;
    };
    try {
      openSettings("account");
      await settle();
      expect(panel().querySelector('[role="status"]')?.textContent).toBe("Loading your account…");
      release();
      for (let i = 0; i < 4; i++) await settle();
      expect(panel().querySelector('[role="status"]')).toBeNull();
      expect(panel().querySelector(".alert")?.textContent).toBe("Your account didn't load");
    } finally {
      closeDialog();
      app.accountsEnabled = false;
    }
  });

  // Connections answers a failed status with the toast and an empty section
  // instead (its own tests show it).
  it.each(sections.filter(([id]) => id !== "connections"))("%s says why it failed and tries again", async (section, cmd, drawn) => {
    let failing = true;
    answer = async (c) => {
      if (c === cmd && failing) throw new Error("The store is locked.");
      return null;
    };
    openSettings(section);
    await settle();
    await settle();
    expect(panel().querySelector(".alert")?.textContent).toMatch(/^Quenmoor couldn’t load .+: The store is locked\.$/);
    expect(panel().textContent).not.toContain(drawn);
    // Nothing it did not read is offered as if it had been.
    expect(panel().querySelector("input")).toBeNull();
    failing = false;
    const retry = panel().querySelector<HTMLButtonElement>('[data-act="retry-section"]')!;
    expect(retry.textContent).toBe("Try again");
    retry.click();
    expect(panel().querySelector('[role="status"]')?.textContent).toBe("Loading…");
    await settle();
    await settle();
    expect(panel().textContent).toContain(drawn);
    closeDialog();
  });
});
