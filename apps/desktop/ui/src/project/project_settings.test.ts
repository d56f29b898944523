import { beforeEach, describe, expect, it } from "vitest";
import { setInvoke } from "../app/core";
import { freshPage } from "../chat/test_page";
import { setHomeFolder } from "../lib/text";
import { closeDialog } from "../ui/dialog";
import { iconMatches, lookChange, openProjectSettings } from "./project_settings";

describe("project settings folders", () => {
  beforeEach(() => {
    freshPage();
    closeDialog();
    setInvoke(async <T,>(): Promise<T> => null as T);
  });
  it("say that removing a folder leaves the folder as it is", () => {
    openProjectSettings("p1", "folders");
    expect(document.querySelector("#modal #psFolders .note")!.textContent).toBe(
      "Removing a folder from the project never changes the folder or anything in it.",
    );
  });
  // The folder reads as the user knows it, under their home as "~".
  it("shows the project's folder under the home folder as ~", () => {
    setHomeFolder("/home/u");
    try {
      openProjectSettings("p1", "folders");
      expect(document.querySelector("#modal .folder-row .path")!.textContent).toBe("~/Quenmoor/Acme");
    } finally {
      setHomeFolder(null);
    }
  });
});

describe("project look", () => {
  it("sends nothing for a colour while the icon is an uploaded image", () => {
    expect(lookChange({ icon: { kind: "image" }, color: "red" }, { color: "blue" })).toBeNull();
  });
  it("sends nothing when the look stays, and keeps the part not chosen", () => {
    expect(lookChange({ icon: null, color: null }, { icon: { kind: "initials" } })).toBeNull();
    expect(lookChange({ icon: { kind: "preset", name: "scale" }, color: "teal" }, { color: null })).toEqual({
      icon: { kind: "preset", name: "scale" },
      color: null,
    });
    expect(lookChange({ icon: null, color: "pink" }, { icon: { kind: "preset", name: "gavel" } })).toEqual({
      icon: { kind: "preset", name: "gavel" },
      color: "pink",
    });
  });
  it("an icon matches when every word is in its name or its group", () => {
    expect(iconMatches("piggy", "Money", "piggy-bank")).toBe(true);
    expect(iconMatches("money bank", "Money", "piggy-bank")).toBe(true);
    expect(iconMatches("bank legal", "Money", "piggy-bank")).toBe(false);
  });
});

describe("the keyboard in project settings", () => {
  const settle = async () => {
    for (let i = 0; i < 10; i++) await new Promise((r) => setTimeout(r, 0));
  };
  beforeEach(async () => {
    freshPage();
    closeDialog();
    const { app } = await import("../app/app");
    const { readProject } = await import("../app/model");
    const project = { root: "/home/u/Quenmoor/Acme", title: "Acme", config: { id: "p1" }, folders: [{ name: "Letters", path: "/home/u/Letters", writable: false, available: true }], files: [] };
    app.entries = [{ kind: "opened", project: readProject(project), chats: [], loadCounter: 0 }];
    // The core answers every change with the project as changed.
    setInvoke(async <T,>(cmd: string, args: Record<string, unknown> = {}): Promise<T> => {
      const change = args.change as { icon?: unknown; color?: unknown } | undefined;
      if (cmd === "update_project" && change) return { ...project, config: { id: "p1", icon: change.icon ?? null, color: change.color ?? null } } as T;
      if (cmd === "update_project_folder") return { ...project, folders: [{ ...project.folders[0], writable: args.writable === true }] } as T;
      return null as T;
    });
  });

  it.each([
    ["ArrowRight", 1],
    ["ArrowRight", 3],
    ["ArrowLeft", 2],
  ])("%s on the colour swatches, %i times, keeps the keyboard on the chosen swatch", async (key, times) => {
    openProjectSettings("p1");
    const first = document.querySelector<HTMLButtonElement>('#modal .swatch[data-colour=""]')!;
    first.focus();
    for (let i = 0; i < times; i++) {
      document.activeElement!.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true }));
      await settle();
    }
    const focused = document.activeElement as HTMLElement;
    expect(focused.classList.contains("swatch")).toBe(true);
    expect(focused.getAttribute("aria-checked")).toBe("true");
    expect(focused.isConnected).toBe(true);
  });

  it("a folder's access changed keeps the keyboard on its list", async () => {
    openProjectSettings("p1");
    const select = document.querySelector<HTMLSelectElement>('#modal [data-access="Letters"]')!;
    select.focus();
    select.value = "rw";
    select.dispatchEvent(new Event("change", { bubbles: true }));
    await settle();
    const focused = document.activeElement as HTMLSelectElement;
    expect(focused.dataset.access).toBe("Letters");
    expect(focused.value).toBe("rw");
  });
});
