// The side panel's panes: the project's files (those of this chat, or all),
// its memory and its skills.
import { app, currentProject, findProject, hooks } from "../app/app";
import { act, invoke, reportFailure } from "../app/core";
import { readProject } from "../app/model";
import { html, raw, type SafeHtml } from "../lib/html";
import { chatFiles as referredFiles } from "../lib/file_refs";
import { canPreview, filesInListOrder, isHtmlPage, isPdf, isWordDocument } from "../lib/files";
import { icon } from "../lib/icons";
import { baseName, plural } from "../lib/text";
import { closeDialog, onDialogClosed, showDialog } from "../ui/dialog";
import { bindPanelFrame, onPanelDrawn, renderPanel, takeStoredWidth } from "../ui/panel";
import { previewFile } from "./previews";
import { openProjectSettings } from "./project_settings";

const WIDTH_KEY = "tolvane.browser-width";
// The scope the user chose for this project, or none: then the panel shows
// this chat's files, or the project's while the chat has none.
let chosenScope: { projectId: string; scope: "chat" | "project" } | null = null;
let memoryDirty = false;
let skillsCounter = 0;

// The project whose files the pane last showed since it came into view: the
// list is read from disk again whenever the pane comes into view or shows
// another project, and while it is shown whenever the folder may have
// changed under it (a dialog over it closed, the window came back from
// another app), so that files a review saved, or that appeared from outside
// Quenmoor, are there without waiting for the next tool call.
let filesShownFor: string | null = null;

function filesShown(pane: HTMLElement, projectId: string | null): projectId is string {
  return !!projectId && !!document.querySelector("#shell.panel-open") && !pane.closest<HTMLElement>(".panel-view")?.hidden;
}

function refreshWhenShown(pane: HTMLElement, projectId: string | null): void {
  if (!filesShown(pane, projectId)) {
    filesShownFor = null;
    return;
  }
  if (filesShownFor === projectId) return;
  filesShownFor = projectId;
  void reloadProject(projectId).catch(() => {});
}

function refreshIfShown(): void {
  const pane = document.getElementById("filesPane");
  const id = currentProject()?.id ?? null;
  if (pane && filesShown(pane, id)) void reloadProject(id).catch(() => {});
}

function drawFiles(): void {
  const pane = document.getElementById("filesPane");
  if (!pane) return;
  const p = currentProject();
  refreshWhenShown(pane, p?.id ?? null);
  if (!p) {
    putKeepingFocus(pane, html`<div class="empty"><strong>No project open</strong><p>Your project files will appear here.</p></div>`.text);
    return;
  }
  const files = filesInListOrder(p.files, p.folders);
  const chatFiles = referredFiles(files, app.current?.fileRefs ?? [], p.root, p.folders);
  const scope = chosenScope?.projectId === p.id ? chosenScope.scope : !chatFiles.length && files.length ? "project" : "chat";
  const list = scope === "chat" ? chatFiles : files;
  const missing = p.folders.filter((f) => !f.available).length;
  const markup = html`<div class="tabs" role="tablist">
      <button type="button" role="tab" class="tab" data-scope="chat" aria-selected="${scope === "chat"}">This chat <span class="count">${chatFiles.length}</span></button>
      <button type="button" role="tab" class="tab" data-scope="project" aria-selected="${scope === "project"}">Project <span class="count">${p.files.length}${p.filesTruncated ? "+" : ""}</span></button></div>
    ${scope === "project" ? html`<p class="meta">${p.folders.length ? html`${plural(p.folders.length, "linked folder")}${missing ? html`, <span class="alert-text">${missing} not found</span>` : ""}` : "Only the project’s own folder"} <button type="button" class="link-button" data-act="manage-folders">Manage folders</button></p>
      ${p.filesTruncated ? html`<p class="note">Showing the first ${p.files.length.toLocaleString()} files. Files past that aren’t listed here or found by search.</p>` : ""}` : ""}
    ${list.length
      ? html`<h4>${scope === "chat" ? "Chat files" : html`Project files <span class="count">${plural(list.length, "item")}</span>`}</h4><ul class="file-list">${list.map(fileRow)}</ul>`
      : scope === "chat"
        ? html`<div class="empty"><strong>No files in this chat yet</strong><p>Files created, opened, attached, or mentioned in this chat will appear here.</p></div>`
        : html`<div class="empty"><strong>No project files yet</strong><p>Add a folder in Project settings, or attach files to a message.</p></div>`}`.text;
  putKeepingFocus(pane, markup);
}

// Rewrites `pane` only when its markup changed (a read of the folder that
// found what was shown changes nothing), and the keyboard stays on the row
// or tab of the same name.
const drawnMarkup = new WeakMap<HTMLElement, string>();

function putKeepingFocus(pane: HTMLElement, markup: string): void {
  if (drawnMarkup.get(pane) === markup) return;
  const at = document.activeElement instanceof HTMLElement && pane.contains(document.activeElement) ? document.activeElement : null;
  const key = at ? (["data-preview", "data-scope", "data-act"] as const).find((k) => at.hasAttribute(k)) : undefined;
  const value = key ? at!.getAttribute(key)! : "";
  pane.innerHTML = markup;
  drawnMarkup.set(pane, markup);
  if (key) pane.querySelector<HTMLElement>(`[${key}="${CSS.escape(value)}"]`)?.focus();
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
  if (isWordDocument(path)) return "Review this Word document";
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

// Reads the project again; of reads that overlap, only the newest is applied.
const projectReads = new Map<string, number>();

export async function reloadProject(projectId: string): Promise<void> {
  const entry = findProject(projectId);
  if (!entry) return;
  const read = (projectReads.get(projectId) ?? 0) + 1;
  projectReads.set(projectId, read);
  const view = readProject(await invoke("open_project", { path: entry.project.root }));
  if (projectReads.get(projectId) !== read) return;
  const now = findProject(projectId);
  if (!now) return;
  now.project = view;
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
  app.skills = skills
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

// What the panes bind outside themselves, ended when they are bound again
// (as each page test does with a page of its own).
let paneBindings = new AbortController();

export function bindPanel(): void {
  paneBindings.abort();
  paneBindings = new AbortController();
  const signal = paneBindings.signal;
  onDialogClosed(refreshIfShown, signal);
  window.addEventListener("focus", refreshIfShown, { signal });
  bindPanelFrame({
    pressed: (k) => {
      if (k === "skills") void reloadSkills().catch(reportFailure);
    },
    storeWidth: (text) => void app.state.write(WIDTH_KEY, text).catch(() => {}),
  });
  document.getElementById("filesPane")!.addEventListener("click", (e) => {
    const t = (e.target as HTMLElement).closest<HTMLElement>("[data-scope]");
    const p = currentProject();
    if (t && p) {
      chosenScope = { projectId: p.id, scope: t.dataset.scope as "chat" | "project" };
      drawFiles();
    }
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
}

export async function restoreWidth(): Promise<void> {
  const v = await app.state.read(WIDTH_KEY).catch(() => null);
  takeStoredWidth(v ? Number(v) : NaN);
}

onPanelDrawn(() => {
  drawFiles();
  drawMemory();
});
