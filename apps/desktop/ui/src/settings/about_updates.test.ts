// About & updates: the head, the update row that follows the page's update,
// and the automatic updates switch.
import { beforeEach, describe, expect, it } from "vitest";
import { setInvoke } from "../app/core";
import { releaseNotesAtStart, updates } from "../app/updates";
import { freshPage } from "../chat/test_page";
import { closeDialog } from "../ui/dialog";
import { openSettings } from "./settings";

const settle = async () => {
  for (let i = 0; i < 6; i++) await new Promise((r) => setTimeout(r, 0));
};
const panel = () => document.querySelector<HTMLElement>("#modal .settings-panel")!;
const row = () => {
  const r = panel().querySelector<HTMLElement>("[data-update-row]")!;
  return { title: r.querySelector("h4")!.textContent, detail: r.querySelector("p")!.textContent, button: r.querySelector("button")!.textContent, busy: r.querySelector("button")!.getAttribute("aria-busy") === "true" };
};
const autoSwitch = () => panel().querySelector<HTMLInputElement>("#autoUpdateSwitch")!;

describe("About & updates: the update", () => {
  let store: Map<string, string>;
  let calls: { cmd: string; args?: Record<string, unknown> }[];
  let answers: Record<string, (args?: Record<string, unknown>) => unknown>;
  beforeEach(() => {
    freshPage();
    closeDialog();
    store = new Map([["settings.auto_update", "off"]]);
    calls = [];
    answers = {};
    updates.state = { kind: "idle" };
    setInvoke(async <T,>(cmd: string, args?: Record<string, unknown>): Promise<T> => {
      calls.push({ cmd, args });
      if (answers[cmd]) return (await answers[cmd](args)) as T;
      if (cmd === "core:app|version") return "0.13.0" as T;
      if (cmd === "state_get") return (store.get(args!.key as string) ?? null) as T;
      if (cmd === "state_set") store.set(args!.key as string, args!.value as string);
      return null as T;
    });
  });

  it.each([
    ["0.13.0", "Version 0.13.0"],
    [null, "Version unknown"],
  ])("the head reads version %s as %s", async (version, text) => {
    answers["core:app|version"] = () => (version === null ? Promise.reject(new Error("no")) : version);
    openSettings("about");
    await settle();
    expect(panel().querySelector(".about-head span:not(.mark)")!.textContent).toBe(text);
  });

  it("the row follows the state and its button performs the state's action", async () => {
    answers["plugin:updater|check"] = () => ({ rid: 3, version: "0.14.0", body: "Notes." });
    let finish: (v: unknown) => void = () => {};
    answers.update_download = () => new Promise((r) => (finish = r));
    openSettings("about");
    await settle();
    expect(row()).toEqual({ title: "Updates", detail: "Quenmoor looks for a new version every few hours.", button: "Check for updates", busy: false });
    expect(autoSwitch().checked).toBe(false);
    panel().querySelector<HTMLButtonElement>('[data-act="update-action"]')!.click();
    expect(row()).toEqual({ title: "Checking for updates…", detail: "Asking the release server", button: "Check for updates", busy: true });
    await settle();
    expect(row()).toEqual({ title: "Update available", detail: "Download version 0.14.0", button: "Download", busy: false });
    // Turning automatic updates on while one is available fetches it.
    autoSwitch().checked = true;
    autoSwitch().dispatchEvent(new Event("change"));
    await settle();
    expect(store.get("settings.auto_update")).toBe("on");
    expect(row()).toEqual({ title: "Downloading update", detail: "Version 0.14.0", button: "Downloading…", busy: true });
    finish(9);
    await settle();
    expect(row()).toEqual({ title: "Update ready", detail: "Version 0.14.0 is ready", button: "Restart to update", busy: false });
  });

  it("a failed write puts the switch back", async () => {
    openSettings("about");
    await settle();
    answers.state_set = () => Promise.reject(new Error("The store is locked."));
    autoSwitch().checked = true;
    autoSwitch().dispatchEvent(new Event("change"));
    await settle();
    expect(autoSwitch().checked).toBe(false);
    expect(calls.filter((c) => c.cmd === "update_download")).toHaveLength(0);
  });

  it.each([
    ["a failed read counts as off", () => Promise.reject(new Error("locked")), false],
    ["no value counts as on", () => null, true],
  ])("%s", async (_, read, on) => {
    answers.state_get = read;
    openSettings("about");
    await settle();
    expect(autoSwitch().checked).toBe(on);
  });

  it("What’s new shows while the notes belong to the running version", async () => {
    store.set("updates.release_notes", JSON.stringify({ version: "0.13.0", notes: "Faster.", seen: true }));
    await releaseNotesAtStart("0.13.0");
    openSettings("about");
    await settle();
    panel().querySelector<HTMLButtonElement>('[data-act="whats-new"]')!.click();
    expect(document.querySelector("#modalBody h2")!.textContent).toBe("What’s new in Quenmoor 0.13.0");
    closeDialog();
    await releaseNotesAtStart("0.14.0");
    openSettings("about");
    await settle();
    expect(panel().querySelector('[data-act="whats-new"]')).toBeNull();
  });

  it("the section names Updates once", async () => {
    openSettings("about");
    await settle();
    const headings = [...panel().querySelectorAll("h4, legend")].map((h) => h.textContent);
    expect(headings.filter((h) => h === "Updates")).toHaveLength(1);
  });

  // The updater of a build without a release feed answers a sentence, not
  // a failure: the row says so, and offers neither a button nor the switch.
  it("a build without a release feed says so and offers nothing to press", async () => {
    answers["plugin:updater|check"] = () => Promise.reject(new Error("Updates are not set up in this build of Quenmoor."));
    openSettings("about");
    await settle();
    panel().querySelector<HTMLButtonElement>('[data-act="update-action"]')!.click();
    await settle();
    const r = row();
    expect(r.title).toBe("Updates");
    expect(r.detail).toContain("no release feed");
    expect(panel().textContent).not.toContain("Update failed");
    expect(panel().querySelector<HTMLButtonElement>('[data-act="update-action"]')!.hidden).toBe(true);
    expect(panel().querySelector<HTMLElement>("[data-auto-update]")!.hidden).toBe(true);
    closeDialog();
  });
});
