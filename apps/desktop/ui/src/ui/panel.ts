// The side panel's frame: its tabs, showing and hiding it, and the resizer.
// The panes inside are the views' own: they draw after every draw of the
// frame, and keep the width the user gave it.
import { html, raw } from "../lib/html";
import { icon } from "../lib/icons";

export type Kind = "files" | "memory" | "skills" | "tasks" | "image";
const LABELS: Record<Kind, string> = { files: "Files", memory: "Memory", skills: "Skills", tasks: "Tasks", image: "Image" };
const ICONS = { files: "file", memory: "memory", skills: "sparkles", tasks: "tasks", image: "image" } as const;

const panelState = {
  open: [] as Kind[],
  active: null as Kind | null,
  shown: false,
  width: null as number | null,
  // A tab's own label in place of its kind's (the image panel shows the file's name).
  labels: new Map<Kind, string>(),
};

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
    const b = bounds(s.clientWidth || window.innerWidth, sidebar, 0, false);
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
export function tabsMarkup(): string {
  return html`${panelState.open.map(
    (k) =>
      html`<span class="panel-tab${k === panelState.active ? " active" : ""}" role="presentation" data-tab="${k}"><span class="tab-main" role="tab" aria-selected="${String(k === panelState.active)}" aria-keyshortcuts="Delete" tabindex="${k === panelState.active ? 0 : -1}">${raw(icon(ICONS[k]))}<span>${labelOf(k)}</span></span><button type="button" class="icon-button tab-close" tabindex="-1" aria-hidden="true" data-tip="Close ${labelOf(k)}">${raw(icon("close"))}</button></span>`,
  )}`.text;
}

export function renderPanel(): void {
  const s = shell();
  s.classList.toggle("panel-open", panelState.shown);
  document.querySelectorAll<HTMLElement>(".panel-view").forEach((v) => (v.hidden = v.dataset.view !== panelState.active));
  document.querySelectorAll<HTMLElement>("[data-panel]").forEach((b) => b.setAttribute("aria-pressed", String(panelState.shown && b.dataset.panel === panelState.active)));
  const tabs = document.getElementById("panelTabs")!;
  const markup = tabsMarkup();
  if (tabs.innerHTML !== markup) {
    const focused = (document.activeElement as HTMLElement | null)?.closest<HTMLElement>("#panelTabs [data-tab]")?.dataset.tab;
    tabs.innerHTML = markup;
    if (focused) tabs.querySelector<HTMLElement>(`[data-tab="${focused}"] [role="tab"]`)?.focus();
  }
  const handle = document.getElementById("panelHandle")!;
  handle.hidden = !panelState.shown && !panelState.open.length;
  handle.textContent = panelState.shown ? "Hide panel" : "Show panel";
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
    else if (!panelState.active) return openPanel("files");
    else panelState.shown = true;
    renderPanel();
  });
  const tabs = document.getElementById("panelTabs")!;
  tabs.addEventListener("click", (e) => {
    const t = (e.target as HTMLElement).closest<HTMLElement>("[data-tab]");
    if (!t) return;
    if ((e.target as HTMLElement).closest(".tab-close")) closePanel(t.dataset.tab as Kind);
    else openPanel(t.dataset.tab as Kind);
  });
  // A middle click closes a tab, as in a browser.
  tabs.addEventListener("auxclick", (e) => {
    const t = (e.target as HTMLElement).closest<HTMLElement>("[data-tab]");
    if (t && e.button === 1) closePanel(t.dataset.tab as Kind);
  });
  tabs.addEventListener("keydown", (e) => {
    const all = Array.from(tabs.querySelectorAll<HTMLElement>('[role="tab"]'));
    const i = all.indexOf(document.activeElement as HTMLElement);
    if (i < 0 || e.ctrlKey || e.altKey || e.metaKey || e.shiftKey) return;
    const kind = all[i].closest<HTMLElement>("[data-tab]")!.dataset.tab as Kind;
    let n = -1;
    if (e.key === "ArrowRight") n = (i + 1) % all.length;
    else if (e.key === "ArrowLeft") n = (i - 1 + all.length) % all.length;
    else if (e.key === "Home") n = 0;
    else if (e.key === "End") n = all.length - 1;
    else if (e.key === "Enter" || e.key === " ") openPanel(kind);
    else if (e.key === "Delete" || e.key === "Backspace") {
      closePanel(kind);
      tabs.querySelector<HTMLElement>('.active [role="tab"]')?.focus();
    }
    else return;
    e.preventDefault();
    if (n >= 0) all[n].focus();
  });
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
