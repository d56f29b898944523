// @vitest-environment jsdom
// The side panel's tab strip: a tab holds no other control (axe, strict),
// and the keys move, open and close tabs with the focus kept on a tab.
import axe from "axe-core";
import { beforeEach, describe, expect, it } from "vitest";
import { bindPanelFrame, closePanel, openPanel, setBrowserSource, takeStoredWidth } from "./panel";
import { shellMarkup } from "./shell";

let bound = false;
beforeEach(() => {
  document.body.innerHTML = shellMarkup().text;
  for (const k of ["files", "memory", "skills", "tasks", "image", "browser"] as const) closePanel(k);
  bound = false;
});

function bind(): void {
  if (bound) return;
  bindPanelFrame({ pressed: () => {}, storeWidth: () => {} });
  bound = true;
}

const tabKinds = () => [...document.querySelectorAll<HTMLElement>("#panelTabs [data-tab]")].map((t) => t.dataset.tab);
const focusedKind = () => (document.activeElement as HTMLElement).closest<HTMLElement>("[data-tab]")?.dataset.tab;

function key(k: string, init: KeyboardEventInit = {}): void {
  document.activeElement!.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true, ...init }));
}

describe("the panel's tab strip", () => {
  it("has no accessibility fault", async () => {
    bind();
    openPanel("files");
    openPanel("tasks");
    const found = await axe.run(document.getElementById("panelTabs")!, { resultTypes: ["violations"] });
    expect(found.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.html).join(" | ")}`)).toEqual([]);
    expect(document.querySelectorAll("#panelTabs [role=tab] button, #panelTabs [role=tab] [tabindex]")).toHaveLength(0);
    expect([...document.querySelectorAll("#panelTabs [role=tab]")].map((t) => t.getAttribute("aria-selected"))).toEqual(["false", "true"]);
  });

  it.each([
    ["ArrowRight", {}, ["files", "memory", "tasks"], "files"],
    ["ArrowLeft", {}, ["files", "memory", "tasks"], "memory"],
    ["Home", {}, ["files", "memory", "tasks"], "files"],
    ["End", {}, ["files", "memory", "tasks"], "tasks"],
    ["Delete", {}, ["files", "memory"], "memory"],
    ["Backspace", {}, ["files", "memory"], "memory"],
    ["ArrowRight", { ctrlKey: true }, ["files", "memory", "tasks"], "tasks"],
    ["Delete", { shiftKey: true }, ["files", "memory", "tasks"], "tasks"],
  ] as const)("%s %o on the last tab leaves %o with the focus on %s", (k, mods, left, focus) => {
    bind();
    for (const kind of ["files", "memory", "tasks"] as const) openPanel(kind);
    document.querySelector<HTMLElement>('#panelTabs [data-tab="tasks"] [role=tab]')!.focus();
    key(k, mods);
    expect(tabKinds()).toEqual(left);
    expect(focusedKind()).toBe(focus);
  });

  it("keeps the focus on its tab when the strip is drawn again", () => {
    bind();
    openPanel("files");
    document.querySelector<HTMLElement>('#panelTabs [data-tab="files"] [role=tab]')!.focus();
    openPanel("skills");
    expect(focusedKind()).toBe("files");
  });

  it.each([
    ["the close button", ".tab-close", "click", 0, ["tasks"]],
    ["a middle click", "[role=tab]", "auxclick", 1, ["tasks"]],
    ["a click on the tab", "[role=tab]", "click", 0, ["files", "tasks"]],
  ] as const)("%s", (_name, selector, type, button, left) => {
    bind();
    openPanel("files");
    openPanel("tasks");
    document.querySelector(`#panelTabs [data-tab="files"] ${selector}`)!.dispatchEvent(new MouseEvent(type, { bubbles: true, button }));
    expect(tabKinds()).toEqual(left);
  });
});

describe("the browser's pages in the strip", () => {
  it("shows one tab per page with its label and spinner, and acts on the page", () => {
    bind();
    const acted: string[] = [];
    let pages = [
      { id: "t1", label: "Shop", loading: false },
      { id: "t2", label: "New tab", loading: true },
    ];
    let visible = false;
    setBrowserSource({
      tabs: () => pages,
      active: () => "t2",
      disabled: () => false,
      activate: (id) => acted.push(`activate ${id}`),
      close: (id) => {
        acted.push(`close ${id}`);
        pages = pages.filter((p) => p.id !== id);
      },
      newTab: () => acted.push("new"),
      setVisible: (v) => (visible = v),
    });
    openPanel("files");
    expect(tabKinds()).toEqual(["files", "page:t1", "page:t2"]);
    expect(document.querySelectorAll("#panelTabs [data-tab='page:t2'] .spinner")).toHaveLength(1);
    expect(visible).toBe(false);
    (document.querySelector("#panelTabs [data-tab='page:t1'] .tab-main") as HTMLElement).click();
    expect(acted).toEqual(["activate t1"]);
    expect(visible).toBe(true);
    expect(document.querySelector("#panelTabs [data-tab='page:t2']")!.classList.contains("active")).toBe(true);
    (document.querySelector("#panelTabs [data-tab='page:t1'] .tab-close") as HTMLElement).click();
    expect(acted).toEqual(["activate t1", "close t1"]);
    pages = [];
    openPanel("browser");
    expect(tabKinds()).toEqual(["files", "browser"]);
    expect(document.querySelector("#panelTabs [data-tab='browser']")!.textContent).toContain("New tab");
    setBrowserSource({ tabs: () => [], active: () => null, disabled: () => false, activate: () => {}, close: () => {}, newTab: () => {}, setVisible: () => {} });
    closePanel("browser");
  });

  it("offers a browser tab in the add menu, a new one when the browser has tabs", () => {
    bind();
    const acted: string[] = [];
    let pages: { id: string; label: string; loading: boolean }[] = [];
    let disabled = false;
    setBrowserSource({ tabs: () => pages, active: () => null, disabled: () => disabled, activate: () => {}, close: () => {}, newTab: () => acted.push("new"), setVisible: () => {} });
    const pick = (text: string) => {
      (document.getElementById("panelAdd") as HTMLElement).click();
      const item = [...document.querySelectorAll<HTMLElement>("[role=menuitem]")].find((i) => i.textContent?.trim() === text)!;
      return item;
    };
    expect([...(pick("Files").parentElement?.querySelectorAll("[role=menuitem]") ?? [])].map((i) => i.textContent?.trim())).toEqual(["Browser tab", "Files", "Memory", "Skills", "Tasks"]);
    pick("Browser tab").click();
    expect(acted).toEqual([]);
    expect(tabKinds()).toContain("browser");
    pages = [{ id: "t1", label: "Shop", loading: false }];
    pick("Browser tab").click();
    expect(acted).toEqual(["new"]);
    disabled = true;
    expect(pick("Browser tab").getAttribute("aria-disabled") ?? String((pick("Browser tab") as HTMLButtonElement).disabled)).toBe("true");
    setBrowserSource({ tabs: () => [], active: () => null, disabled: () => false, activate: () => {}, close: () => {}, newTab: () => {}, setVisible: () => {} });
    closePanel("browser");
  });

  it("keeps the wider minimum while the browser is the active panel", () => {
    bind();
    openPanel("browser");
    takeStoredWidth(310);
    const width = () => document.getElementById("shell")!.style.getPropertyValue("--panel-width");
    expect(width()).toBe("526px");
    openPanel("files");
    expect(width()).toBe("310px");
  });
});
