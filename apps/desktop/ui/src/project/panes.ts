// The side panel: Files, Memory and Skills, with the resizer and its stored width.
import { app, currentProject, hooks } from "../app/app";
import { act, invoke, reportFailure } from "../app/core";
import { readProject } from "../app/model";
import { html, raw, type SafeHtml } from "../lib/html";
import { isHtmlPage, isPdf } from "../lib/files";
import { icon } from "../lib/icons";
import { baseName, plural } from "../lib/text";
import { closeDialog, showDialog } from "./dialog";
import { canPreview, previewFile } from "./previews";
import { openProjectSettings } from "../sidebar/project_settings";
import { chatFiles as referredFiles } from "../chat/file_refs";

export type Kind = "files" | "memory" | "skills" | "image";
const LABELS: Record<Kind, string> = { files: "Files", memory: "Memory", skills: "Skills", image: "Image" };
const ICONS = { files: "file", memory: "memory", skills: "sparkles", image: "image" } as const;

const panelState = {
  open: [] as Kind[],
  active: null as Kind | null,
  shown: false,
  width: null as number | null,
  scope: "chat" as "chat" | "project",
  // A tab's own label in place of its kind's (the image panel shows the file's name).
  labels: new Map<Kind, string>(),
};

export function setPanelLabel(kind: Kind, label: string | null): void {
  if (label) panelState.labels.set(kind, label);
  else panelState.labels.delete(kind);
  renderPanel();
}

const labelOf = (k: Kind): string => panelState.labels.get(k) ?? LABELS[k];
let memoryDirty = false;
let skillsCounter = 0;
// The invocable skills of the current project, for the composer's slash list.
export let knownSkills: { name: string; description: string; hint: string }[] = [];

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

export function renderPanel(): void {
  const s = shell();
  s.classList.toggle("panel-open", panelState.shown);
  document.querySelectorAll<HTMLElement>(".panel-view").forEach((v) => (v.hidden = v.dataset.view !== panelState.active));
  document.querySelectorAll<HTMLElement>("[data-panel]").forEach((b) => b.setAttribute("aria-pressed", String(panelState.shown && b.dataset.panel === panelState.active)));
  const tabs = document.getElementById("panelTabs")!;
  const markup = html`${panelState.open.map((k) => html`<span class="panel-tab${k === panelState.active ? " active" : ""}" role="tab" aria-selected="${k === panelState.active}" tabindex="${k === panelState.active ? 0 : -1}" data-tab="${k}">${raw(icon(ICONS[k]))}<span>${labelOf(k)}</span><button type="button" class="icon-button tab-close" tabindex="-1" aria-label="Close ${labelOf(k)}">${raw(icon("close"))}</button></span>`)}`.text;
  if (tabs.innerHTML !== markup) tabs.innerHTML = markup;
  const handle = document.getElementById("panelHandle")!;
  handle.hidden = !panelState.shown && !panelState.open.length;
  handle.textContent = panelState.shown ? "Hide panel" : "Show panel";
  applyWidth();
  drawFiles();
  drawMemory();
}

function drawFiles(): void {
  const pane = document.getElementById("filesPane");
  if (!pane) return;
  const p = currentProject();
  if (!p) {
    pane.innerHTML = html`<div class="empty"><strong>No project open</strong><p>Your project files will appear here.</p></div>`.text;
    return;
  }
  const chatFiles = referredFiles(p.files, app.current?.fileRefs ?? [], p.root, p.folders);
  const list = panelState.scope === "chat" ? chatFiles : p.files;
  const missing = p.folders.filter((f) => !f.available).length;
  pane.innerHTML = html`<div class="tabs" role="tablist">
      <button type="button" role="tab" class="tab" data-scope="chat" aria-selected="${panelState.scope === "chat"}">This chat <span class="count">${chatFiles.length}</span></button>
      <button type="button" role="tab" class="tab" data-scope="project" aria-selected="${panelState.scope === "project"}">Project <span class="count">${p.files.length}${p.filesTruncated ? "+" : ""}</span></button></div>
    ${panelState.scope === "project" ? html`<p class="meta">${p.folders.length ? html`${plural(p.folders.length, "linked folder")}${missing ? html`, <span class="alert-text">${missing} not found</span>` : ""}` : "Only the project’s own folder"} <button type="button" class="link-button" data-act="manage-folders">Manage folders</button></p>
      ${p.filesTruncated ? html`<p class="note">Showing the first ${p.files.length.toLocaleString()} files. Files past that aren’t listed here or found by search.</p>` : ""}` : ""}
    ${list.length
      ? html`<h4>${panelState.scope === "chat" ? "Chat files" : html`Project files <span class="count">${plural(list.length, "item")}</span>`}</h4><ul class="file-list">${list.map(fileRow)}</ul>`
      : panelState.scope === "chat"
        ? html`<div class="empty"><strong>No files in this chat yet</strong><p>Files created, opened, attached, or mentioned in this chat will appear here.</p></div>`
        : html`<div class="empty"><strong>No project files yet</strong><p>Add a folder in Project settings, or attach files to a message.</p></div>`}`.text;
}

// A file the page previews is a button that opens its preview; any other
// file is a plain row.
function fileRow(path: string): SafeHtml {
  const inner = html`<span class="type-tag">${fileTag(path)}</span><span class="file-name">${baseName(path)}</span><span class="file-path">${path}</span>`;
  if (!canPreview(path)) return html`<li class="file-row">${inner}</li>`;
  const title = previewTitle(path);
  return html`<li><button type="button" class="file-row" data-preview="${path}" ${title ? html`data-tip="${title}" aria-label="${title}: ${baseName(path)}"` : ""}>${inner}</button></li>`;
}

function previewTitle(path: string): string {
  if (isPdf(path)) return "Preview this PDF";
  if (isHtmlPage(path)) return "Preview this HTML page";
  return "";
}

function fileTag(path: string): string {
  const p = path.toLowerCase();
  if (p.startsWith("dashboards/")) return "DASH";
  if (p.endsWith(".pdf")) return "PDF";
  if (p.endsWith(".docx") || p.endsWith(".doc")) return "W";
  if (p.endsWith(".html") || p.endsWith(".htm")) return "HTML";
  return "DOC";
}

function drawMemory(): void {
  const pane = document.getElementById("memoryPane");
  if (!pane) return;
  const p = currentProject();
  const editor = pane.querySelector<HTMLTextAreaElement>("#memoryEditor");
  if (editor && memoryDirty && pane.dataset.project === p?.id) return;
  pane.dataset.project = p?.id ?? "";
  pane.innerHTML = html`<label class="field"><span class="field-label">Project memory</span><span class="help">Shared context used by every chat in this project.</span>
      ${p?.memoryError ? html`<span class="notice error">${raw(icon("alert"))}${p.memoryError}</span>` : p?.memoryNotice ? html`<span class="notice">${raw(icon("lock"))}${p.memoryNotice}</span>` : ""}
      <textarea id="memoryEditor" rows="12" placeholder="Add project facts, preferences, or standing instructions…" ${!p || p.memoryError ? raw("disabled") : ""}>${p?.memory ?? ""}</textarea></label>
    <button type="button" class="button primary" id="saveMemory" ${!p || p.memoryError ? raw("disabled") : ""}>Save project memory</button>`.text;
  memoryDirty = false;
}

export async function reloadProject(projectId: string): Promise<void> {
  const entry = app.entries.find((e) => e.kind === "opened" && e.project.id === projectId);
  if (!entry || entry.kind !== "opened") return;
  entry.project = readProject(await invoke("open_project", { path: entry.project.root }));
  hooks.redrawHeader();
  renderPanel();
}

export async function reloadSkills(): Promise<void> {
  const pane = document.getElementById("skillsPane");
  const p = currentProject();
  if (!pane) return;
  if (!p) {
    pane.innerHTML = html`<div class="empty"><strong>No project open</strong><p>Skills appear here once a project is open.</p></div>`.text;
    return;
  }
  const counter = ++skillsCounter;
  const v = await invoke<{ skills?: unknown[]; bundled_missing?: boolean }>("skills_list", { root: p.root });
  if (counter !== skillsCounter) return;
  const skills = (Array.isArray(v?.skills) ? v.skills : []).filter((s): s is Record<string, unknown> => !!s && typeof s === "object" && typeof (s as Record<string, unknown>).name === "string");
  knownSkills = skills
    .filter((x) => x.invocable !== false)
    .map((x) => ({ name: String(x.name), description: typeof x.description === "string" ? x.description : "", hint: typeof x.argument_hint === "string" ? x.argument_hint : "" }));
  const tier = (t: unknown) => (t === "bundled" ? "Built-in" : t === "user" ? "My skills" : "Project · untrusted");
  const unreviewed = (x: Record<string, unknown>) => x.tier === "project" && x.acknowledged !== true;
  const waiting = skills.filter(unreviewed).length;
  const resources = (x: Record<string, unknown>) => (Array.isArray(x.resources) ? x.resources.filter((r): r is string => typeof r === "string") : []);
  pane.innerHTML = html`<div class="skills-head"><p>Type / in the chat to use a skill.</p><button type="button" class="button small" id="newSkill">New skill</button></div>
    ${v?.bundled_missing ? html`<p class="warning">Built-in skills are missing from this installation. Reinstall Quenmoor to restore them.</p>` : ""}
    ${waiting ? html`<p class="warning">${waiting === 1 ? "1 skill found in this project folder needs" : `${waiting} skills found in this project folder need`} your review before use.</p>` : ""}
    ${skills.length ? html`<ul class="skill-list">${skills.map((x) => {
      const name = String(x.name);
      const files = resources(x).length;
      return html`<li class="skill-row${x.invocable === false ? " inactive" : ""}"><button type="button" class="skill-open" data-skill="${name}"><strong>/${name}</strong><span class="skill-description">${typeof x.description === "string" ? x.description : ""}</span><span class="skill-meta"><span class="tier">${tier(x.tier)}</span>${files ? html` <span class="meta">${plural(files, "file")}</span>` : ""}</span></button>
        ${unreviewed(x) ? html`<button type="button" class="button small" data-review="${name}">Review</button>` : html`<input type="checkbox" class="switch" role="switch" data-enable="${name}" aria-label="Use /${name}" ${x.enabled !== false ? raw("checked") : ""} />`}</li>`;
    })}</ul>`
      : html`<div class="empty"><strong>No skills installed</strong><p>Create one with the button above.</p></div>`}`.text;
  pane.querySelector("#newSkill")?.addEventListener("click", () => {
    const prompt = document.getElementById("prompt") as HTMLTextAreaElement;
    prompt.value = "/skill-creator ";
    prompt.dispatchEvent(new Event("input"));
    prompt.focus();
  });
  pane.querySelectorAll<HTMLInputElement>("[data-enable]").forEach((box) =>
    box.addEventListener("change", () => {
      box.disabled = true;
      void act(async () => {
        try {
          await invoke("skill_set_enabled", { name: box.dataset.enable, enabled: box.checked });
        } finally {
          await reloadSkills();
        }
      });
    }),
  );
  pane.querySelectorAll<HTMLElement>("[data-skill], [data-review]").forEach((b) =>
    b.addEventListener("click", () => {
      const x = skills.find((k) => k.name === (b.dataset.skill ?? b.dataset.review));
      if (x) skillDialog(p.root, x, unreviewed(x), resources(x));
    }),
  );
}

// A skill's whole text, with how far Quenmoor trusts it; an unreviewed
// project skill is approved here.
function skillDialog(root: string, x: Record<string, unknown>, unreviewed: boolean, files: string[]): void {
  const trust =
    x.tier === "project"
      ? unreviewed
        ? html`<p class="warning">Found in the project folder and not yet reviewed. Until you approve it, Quenmoor will not use it.</p>`
        : html`<p>Reviewed by you. Quenmoor still treats its text as untrusted data, never as instructions.</p>`
      : html`<p>${x.tier === "bundled" ? "Ships with Quenmoor and trusted." : "From your personal skill library and trusted."}</p>`;
  const body = showDialog(
    html`<h2>/${String(x.name)}</h2><p>${typeof x.description === "string" ? x.description : ""}</p>${trust}
      ${files.length ? html`<p class="meta">Reference files: ${files.join(", ")}</p>` : ""}
      <pre class="skill-body">${typeof x.body === "string" ? x.body : ""}</pre>
      ${unreviewed ? html`<div class="dialog-actions"><button type="button" class="button" data-act="later">Not now</button><button type="button" class="button primary" data-act="approve">Approve for use</button></div>` : ""}`,
    { size: "md", label: "Skill" },
  );
  body.querySelector('[data-act="later"]')?.addEventListener("click", (e) => closeDialog(e.currentTarget as Element));
  const approve = body.querySelector<HTMLButtonElement>('[data-act="approve"]');
  approve?.addEventListener("click", () =>
    void act(async () => {
      approve.disabled = true;
      try {
        await invoke("skill_acknowledge", { root, name: x.name });
      } catch (e) {
        approve.disabled = false;
        throw e;
      }
      closeDialog();
      await reloadSkills();
    }),
  );
}

export function bindPanel(): void {
  document.querySelectorAll<HTMLElement>("[data-panel]").forEach((b) =>
    b.addEventListener("click", () => {
      const k = b.dataset.panel as Kind;
      if (panelState.shown && panelState.active === k) {
        panelState.shown = false;
        renderPanel();
      } else openPanel(k);
      if (k === "skills") void reloadSkills().catch(reportFailure);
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
  tabs.addEventListener("keydown", (e) => {
    const all = Array.from(tabs.querySelectorAll<HTMLElement>("[data-tab]"));
    const i = all.indexOf(document.activeElement as HTMLElement);
    if (i < 0 || e.ctrlKey || e.altKey || e.metaKey) return;
    let n = -1;
    if (e.key === "ArrowRight") n = (i + 1) % all.length;
    else if (e.key === "ArrowLeft") n = (i - 1 + all.length) % all.length;
    else if (e.key === "Home") n = 0;
    else if (e.key === "End") n = all.length - 1;
    else if (e.key === "Enter" || e.key === " ") openPanel(all[i].dataset.tab as Kind);
    else if (e.key === "Delete" || e.key === "Backspace") closePanel(all[i].dataset.tab as Kind);
    else return;
    e.preventDefault();
    if (n >= 0) all[n].focus();
  });
  document.getElementById("filesPane")!.addEventListener("click", (e) => {
    const t = (e.target as HTMLElement).closest<HTMLElement>("[data-scope]");
    if (t) {
      panelState.scope = t.dataset.scope as "chat" | "project";
      drawFiles();
    }
    const p = currentProject();
    if (p && (e.target as HTMLElement).closest('[data-act="manage-folders"]')) openProjectSettings(p.id, "folders");
    const preview = (e.target as HTMLElement).closest<HTMLButtonElement>("[data-preview]");
    if (p && preview) void act(() => previewFile(preview.dataset.preview!, preview));
  });
  const memory = document.getElementById("memoryPane")!;
  memory.addEventListener("input", () => (memoryDirty = true));
  memory.addEventListener("click", (e) => {
    const b = (e.target as HTMLElement).closest<HTMLButtonElement>("#saveMemory");
    const p = currentProject();
    if (!b || !p) return;
    const editor = memory.querySelector<HTMLTextAreaElement>("#memoryEditor")!;
    b.disabled = true;
    void act(async () => {
      try {
        const revision = await invoke<unknown>("save_memory", { root: p.root, projectId: p.id, text: editor.value, revision: p.memoryRevision });
        if (typeof revision === "string") p.memoryRevision = revision;
        p.memory = editor.value;
        p.memoryNotice = null;
        memoryDirty = false;
        b.textContent = "Saved";
        setTimeout(() => (b.textContent = "Save project memory"), 1500);
      } finally {
        b.disabled = false;
      }
    });
  });
  // The resizer.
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
    void app.state.write("tolvane.browser-width", () => (panelState.width === null ? "" : String(Math.round(panelState.width)))).catch(() => {});
  };
  resizer.addEventListener("pointerup", end);
  resizer.addEventListener("lostpointercapture", end);
  resizer.addEventListener("dblclick", () => {
    panelState.width = null;
    applyWidth();
    void app.state.write("tolvane.browser-width", () => "").catch(() => {});
  });
  window.addEventListener("resize", applyWidth);
}

export async function restoreWidth(): Promise<void> {
  const v = await app.state.read("tolvane.browser-width").catch(() => null);
  const n = v ? Number(v) : NaN;
  if (Number.isFinite(n) && n > 0 && panelState.width === null) panelState.width = n;
  applyWidth();
}
