import { beforeEach, describe, expect, it } from "vitest";
import { app } from "../app/app";
import { setInvoke } from "../app/core";
import { freshPage } from "../chat/test_page";
import { closeDialog } from "../ui/dialog";
import { openSettings, SUPPORT_ADDRESS } from "./settings";

const settle = async () => {
  for (let i = 0; i < 4; i++) await new Promise((r) => setTimeout(r, 0));
};
const panel = () => document.querySelector<HTMLElement>("#modal .settings-panel")!;
const reportsSwitch = () => panel().querySelector<HTMLInputElement>("#reportsSwitch")!;

describe("About & updates: error reports and support", () => {
  let answer: (cmd: string, args?: unknown) => Promise<unknown>;
  let calls: [string, unknown][];
  beforeEach(() => {
    freshPage();
    closeDialog();
    app.accountsEnabled = true;
    calls = [];
    setInvoke(async <T,>(cmd: string, args?: unknown): Promise<T> => {
      calls.push([cmd, args]);
      return (await answer(cmd, args)) as T;
    });
  });

  it.each([
    [true, true],
    [false, false],
    [null, true],
  ])("the switch starts ticked and disabled, then shows %s as %s", async (stored, ticked) => {
    let release: () => void = () => {};
    const held = new Promise<void>((r) => (release = r));
    answer = async (c) => {
      if (c === "error_reports") {
        await held;
        return stored;
      }
      return c === "core:app|version" ? "0.12.0" : null;
    };
    openSettings("about");
    await settle();
    expect(reportsSwitch().checked).toBe(true);
    expect(reportsSwitch().disabled).toBe(true);
    release();
    await settle();
    expect(reportsSwitch().checked).toBe(ticked);
    expect(reportsSwitch().disabled).toBe(false);
    closeDialog();
  });

  it("a change that fails is put back", async () => {
    answer = async (c) => {
      if (c === "error_reports") return true;
      if (c === "error_reports_set") throw new Error("The store is locked.");
      return null;
    };
    openSettings("about");
    await settle();
    const sw = reportsSwitch();
    sw.checked = false;
    sw.dispatchEvent(new Event("change"));
    expect(sw.disabled).toBe(true);
    await settle();
    expect(calls).toContainEqual(["error_reports_set", { on: false }]);
    expect(sw.checked).toBe(true);
    expect(sw.disabled).toBe(false);
    closeDialog();
  });

  it("copies the diagnostics the user saw", async () => {
    const text = "Quenmoor diagnostics\nPlatform: linux-x86_64\nAccount: off in this build\n";
    answer = async (c) => (c === "diagnostics_bundle" ? text : c === "error_reports" ? true : null);
    openSettings("about");
    await settle();
    const link = panel().querySelector<HTMLAnchorElement>("a[href^='mailto:']")!;
    expect(link.getAttribute("href")).toBe(`mailto:${SUPPORT_ADDRESS}`);
    panel().querySelector<HTMLButtonElement>('[data-act="copy-diagnostics"]')!.click();
    await settle();
    const dialog = document.querySelector<HTMLElement>("#stackedModal")!;
    expect(dialog.querySelector("pre")!.textContent).toBe(text);
    let copied = "";
    Object.defineProperty(navigator, "clipboard", {
      configurable: true,
      value: { writeText: async (t: string) => void (copied = t) },
    });
    dialog.querySelector<HTMLButtonElement>('[data-act="copy"]')!.click();
    await settle();
    expect(copied).toBe(text);
    expect(dialog.querySelector("[data-status]")!.textContent).toBe(`Copied. Paste it into an email to ${SUPPORT_ADDRESS}.`);
    // Neither the clipboard nor the copy command: the user is told.
    Object.defineProperty(navigator, "clipboard", {
      configurable: true,
      value: { writeText: async () => Promise.reject(new Error("denied")) },
    });
    document.execCommand = () => false;
    dialog.querySelector<HTMLButtonElement>('[data-act="copy"]')!.click();
    await settle();
    expect(dialog.querySelector("[data-status]")!.textContent).toBe("Couldn't copy it. Select the text and copy it.");
    closeDialog();
  });

  // The demonstration promises that nothing leaves the computer; it offers
  // no switch for reports it has no account to send, and says why.
  // So does a build with accounts off: its reports would have no account.
  it.each([
    ["the application with accounts", false, true, true],
    ["the demonstration", true, false, false],
    ["a build with accounts off", false, false, false],
  ])("in %s the reports switch is offered: %s", async (_, demo, accounts, offered) => {
    app.demo = demo;
    app.accountsEnabled = accounts;
    answer = async (c) => (c === "error_reports" ? true : null);
    try {
      openSettings("about");
      await settle();
      expect(!!panel().querySelector("#reportsSwitch")).toBe(offered);
      const support = panel().textContent!;
      expect(support.includes("its servers in Australia")).toBe(offered);
      expect(support.includes("sends no error reports")).toBe(!offered);
      expect(calls.some(([c]) => c === "error_reports")).toBe(offered);
    } finally {
      app.demo = false;
      closeDialog();
    }
  });
});
