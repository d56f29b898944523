// The side panel's frame: its tabs, showing and hiding it, and the resizer.
// The panes inside are the views' own: they draw after every draw of the
// frame, and keep the width the user gave it.
import { html, raw } from "../lib/html";
import { icon } from "../lib/icons";
import { openMenu } from "./menu";

export type Kind = "files" | "memory" | "skills" | "tasks" | "image" | "browser";
const LABELS: Record<Kind, string> = { files: "Files", memory: "Memory", skills: "Skills", tasks: "Tasks", image: "Image", browser: "Browser" };
const ICONS = { files: "file", memory: "memory", skills: "sparkles", tasks: "tasks", image: "image", browser: "globe" } as const;

// What the panel needs of the browser pane, which puts itself here.
export interface BrowserSource {
  tabs(): { id: string; label: string; loading: boolean }[];
  active(): string | null;
  disabled(): boolean;
  activate(id: string): void;
  close(id: string): void;
  newTab(): void;
  setVisible(visible: boolean): void;
}
let browser: BrowserSource = {
  tabs: () => [],
  active: () => null,
  disabled: () => false,
  activate: () => {},
  close: () => {},
  newTab: () => {},
  setVisible: () => {},
};
export function setBrowserSource(source: BrowserSource): void {
  browser = source;
}

const panelState = {
  open: [] as Kind[],
  active: null as Kind | null,
  shown: false,
  width: null as number | null,
  // A tab's own label in place of its kind's (the image panel shows the file's name).
  labels: new Map<Kind, string>(),
};

// Whether a project is open: the panels show a project's files, memory,
// skills, tasks and browser, so without one their buttons do nothing.
let projectOpen = false;
export function setPanelsAvailable(open: boolean): void {
  projectOpen = open;
  drawPanelButtons();
}

function drawPanelButtons(): void {
  document.querySelectorAll<HTMLButtonElement>(".panel-toolbar [data-panel]").forEach((b) => (b.disabled = !projectOpen || (b.dataset.panel === "browser" && browser.disabled())));
}

const paneDrawers: (() => void)[] = [];

// `draw` runs after every draw of the frame.
export function onPanelDrawn(draw: () => void): void {
  paneDrawers.push(draw);
}

export function setPanelLabel(kind: Kind, label: string | null): void {
  if (label) panelState.labels.set(kind, label);
  else panelState.labels.delete(kind);
  renderPanel();
}

const labelOf = (k: Kind): string => panelState.labels.get(k) ?? LABELS[k];

function shell(): HTMLElement {
  return document.getElementById("shell")!;
}

export function openPanel(kind: Kind): void {
  if (!panelState.open.includes(kind)) panelState.open.push(kind);
  panelState.active = kind;
  panelState.shown = true;
  renderPanel();
}

export function closePanel(kind: Kind): void {
  const i = panelState.open.indexOf(kind);
  if (i < 0) return;
  panelState.open.splice(i, 1);
  if (panelState.active === kind) panelState.active = panelState.open[Math.min(i, panelState.open.length - 1)] ?? null;
  if (!panelState.open.length) panelState.shown = false;
  renderPanel();
}

export function bounds(shellWidth: number, sidebar: number, padding: number, browser: boolean): { min: number; max: number } {
  const room = shellWidth - padding - sidebar;
  const max = room - Math.min(420, room / 2);
  const min = Math.min(max, browser ? 526 : 300);
  return { min, max };
}

export function clampWidth(w: number, b: { min: number; max: number }): number {
  return Math.round(Math.min(b.max, Math.max(b.min, w)));
}

function applyWidth(): void {
  const s = shell();
  if (panelState.shown && panelState.width !== null) {
    const sidebar = (s.querySelector(".sidebar") as HTMLElement | null)?.offsetWidth ?? 280;
    const b = bounds(s.clientWidth || window.innerWidth, sidebar, 0, panelState.active === "browser");
    s.style.setProperty("--panel-width", `${clampWidth(panelState.width, b)}px`);
  } else s.style.removeProperty("--panel-width");
}

// The width kept from an earlier session, unless the user set one since.
export function takeStoredWidth(n: number): void {
  if (Number.isFinite(n) && n > 0 && panelState.width === null) panelState.width = n;
  applyWidth();
}

// A tab holds no other control: its close button sits beside it, out of the
// tab order and hidden from assistive technology, which closes a tab with
// Delete or Backspace instead.
// The open list, with the browser added when it has tabs; the browser is
// one tab per page ("page:" and the page's id).
export function tabsMarkup(): string {
  const kinds = [...panelState.open];
  const pages = browser.tabs();
  if (pages.length && !kinds.includes("browser")) kinds.push("browser");
  const tab = (id: string, label: string, iconName: (typeof ICONS)[Kind], active: boolean, loading: boolean) =>
    html`<span class="panel-tab${active ? " active" : ""}" role="presentation" data-tab="${id}"><span class="tab-main" role="tab" aria-selected="${String(active)}" aria-keyshortcuts="Delete" tabindex="${active ? 0 : -1}">${raw(icon(iconName))}<span class="tab-label" title="${label}">${label}</span>${loading ? html`<span class="spinner" aria-label="Loading"></span>` : ""}</span><button type="button" class="icon-button tab-close" tabindex="-1" aria-hidden="true" data-tip="Close ${label}">${raw(icon("close"))}</button></span>`;
  return html`${kinds.map((k) => {
    if (k !== "browser") return tab(k, labelOf(k), ICONS[k], k === panelState.active, false);
    if (!pages.length) return tab("browser", "New tab", ICONS.browser, panelState.active === "browser", false);
    const browserActive = panelState.active === "browser";
    return html`${pages.map((p) => tab(`page:${p.id}`, p.label, ICONS.browser, browserActive && p.id === browser.active(), p.loading))}`;
  })}`.text;
}

// A tab of the strip by its id: a page of the browser, or a kind.
function activateTab(id: string): void {
  if (id.startsWith("page:")) {
    browser.activate(id.slice(5));
    if (panelState.active !== "browser" || !panelState.shown) openPanel("browser");
  } else openPanel(id as Kind);
}

function closeTab(id: string): void {
  if (id.startsWith("page:")) {
    if (!panelState.open.includes("browser")) panelState.open.push("browser");
    browser.close(id.slice(5));
    renderPanel();
  } else closePanel(id as Kind);
}

export function renderPanel(): void {
  const s = shell();
  s.classList.toggle("panel-open", panelState.shown);
  s.classList.toggle("panel-browser", panelState.shown && panelState.active === "browser");
  document.querySelectorAll<HTMLElement>(".panel-view").forEach((v) => (v.hidden = v.dataset.view !== panelState.active));
  document.querySelectorAll<HTMLElement>("[data-panel]").forEach((b) => b.setAttribute("aria-pressed", String(panelState.shown && b.dataset.panel === panelState.active)));
  const tabs = document.getElementById("panelTabs")!;
  const markup = tabsMarkup();
  if (tabs.innerHTML !== markup) {
    const focused = (document.activeElement as HTMLElement | null)?.closest<HTMLElement>("#panelTabs [data-tab]")?.dataset.tab;
    tabs.innerHTML = markup;
    if (focused) tabs.querySelector<HTMLElement>(`[data-tab="${focused}"] [role="tab"]`)?.focus();
    // The tab shown is in view, however many share the strip.
    tabs.querySelector<HTMLElement>(".panel-tab.active")?.scrollIntoView?.({ block: "nearest", inline: "nearest" });
  }
  const handle = document.getElementById("panelHandle")!;
  handle.hidden = !panelState.shown && !panelState.open.length && !browser.tabs().length;
  browser.setVisible(panelState.shown && panelState.active === "browser");
  drawPanelButtons();
  // The words sit in a span of their own: WebKit lays a button's own text
  // out across, whatever its writing mode, and across it covers the chat.
  const words = panelState.shown ? "Hide panel" : "Show panel";
  if (handle.textContent !== words) handle.innerHTML = `<span>${words}</span>`;
  applyWidth();
  for (const draw of paneDrawers) draw();
}

// `pressed` hears of a panel button pressed; `storeWidth` is given the
// width to keep, as text, whenever the user sets or resets it.
export function bindPanelFrame(on: { pressed: (kind: Kind) => void; storeWidth: (text: () => string) => void }): void {
  document.querySelectorAll<HTMLElement>("[data-panel]").forEach((b) =>
    b.addEventListener("click", () => {
      const k = b.dataset.panel as Kind;
      if (panelState.shown && panelState.active === k) {
        panelState.shown = false;
        renderPanel();
      } else openPanel(k);
      on.pressed(k);
    }),
  );
  document.getElementById("panelHandle")!.addEventListener("click", () => {
    if (panelState.shown) panelState.shown = false;
    else if (!panelState.active) return openPanel(browser.tabs().length ? "browser" : "files");
    else panelState.shown = true;
    renderPanel();
  });
  const tabs = document.getElementById("panelTabs")!;
  tabs.addEventListener("click", (e) => {
    const t = (e.target as HTMLElement).closest<HTMLElement>("[data-tab]");
    if (!t) return;
    if ((e.target as HTMLElement).closest(".tab-close")) closeTab(t.dataset.tab!);
    else activateTab(t.dataset.tab!);
  });
  // A middle click closes a tab, as in a browser.
  tabs.addEventListener("auxclick", (e) => {
    const t = (e.target as HTMLElement).closest<HTMLElement>("[data-tab]");
    if (t && e.button === 1) closeTab(t.dataset.tab!);
  });
  tabs.addEventListener("keydown", (e) => {
    const all = Array.from(tabs.querySelectorAll<HTMLElement>('[role="tab"]'));
    const i = all.indexOf(document.activeElement as HTMLElement);
    if (i < 0 || e.ctrlKey || e.altKey || e.metaKey || e.shiftKey) return;
    const kind = all[i].closest<HTMLElement>("[data-tab]")!.dataset.tab!;
    let n = -1;
    if (e.key === "ArrowRight") n = (i + 1) % all.length;
    else if (e.key === "ArrowLeft") n = (i - 1 + all.length) % all.length;
    else if (e.key === "Home") n = 0;
    else if (e.key === "End") n = all.length - 1;
    else if (e.key === "Enter" || e.key === " ") activateTab(kind);
    else if (e.key === "Delete" || e.key === "Backspace") {
      closeTab(kind);
      tabs.querySelector<HTMLElement>('.active [role="tab"]')?.focus();
    }
    else return;
    e.preventDefault();
    if (n >= 0) all[n].focus();
  });
  // The add menu: the browser opens a new tab when it has tabs already.
  const add = document.getElementById("panelAdd")!;
  add.addEventListener("click", () =>
    openMenu(
      [
        {
          text: "Browser tab",
          icon: "globe",
          enabled: !browser.disabled(),
          run: () => {
            const had = browser.tabs().length > 0;
            openPanel("browser");
            if (had) browser.newTab();
          },
        },
        ...(["files", "memory", "skills", "tasks"] as const).map((k) => ({ text: LABELS[k], icon: ICONS[k], run: () => openPanel(k) })),
      ],
      { anchor: add, align: "right" },
      { label: "Open…" },
    ),
  );
  const resizer = document.getElementById("panelResizer")!;
  let start: { x: number; w: number } | null = null;
  resizer.addEventListener("pointerdown", (e) => {
    if (e.button !== 0) return;
    resizer.setPointerCapture(e.pointerId);
    const view = document.querySelector<HTMLElement>(".side-panel");
    start = { x: e.clientX, w: panelState.width ?? view?.offsetWidth ?? 380 };
    shell().classList.add("panel-resizing");
  });
  resizer.addEventListener("pointermove", (e) => {
    if (!start) return;
    panelState.width = start.w + (start.x - e.clientX);
    applyWidth();
  });
  const end = () => {
    if (!start) return;
    start = null;
    shell().classList.remove("panel-resizing");
    on.storeWidth(() => (panelState.width === null ? "" : String(Math.round(panelState.width))));
  };
  resizer.addEventListener("pointerup", end);
  resizer.addEventListener("lostpointercapture", end);
  resizer.addEventListener("dblclick", () => {
    panelState.width = null;
    applyWidth();
    on.storeWidth(() => "");
  });
  window.addEventListener("resize", applyWidth);
}
