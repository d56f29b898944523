// The Project settings dialog: name, icon, colour and linked folders. Its
// changes run one after another; each answer replaces the project everywhere.
import { findProject, hooks, putProject } from "../app/app";
import { invoke, pickFolder, reportFailure } from "../app/core";
import { readProject, type ProjectIcon, type ProjectView } from "../app/model";
import { html, raw, type SafeHtml } from "../lib/html";
import { PRESET_GROUPS, icon } from "../lib/icons";
import { BADGE_COLOURS, baseName, homeRelativePath } from "../lib/text";
import { badge } from "../ui/badge";
import { closeDialog, isOpen, showDialog } from "../ui/dialog";
import { showToast } from "../ui/toast";

let chain: Promise<void> = Promise.resolve();
let dialogProject: string | null = null;
let iconTab: "initials" | "preset" | "image" = "initials";
let iconQuery = "";

// One change after another, in order; failures go to the toast unless the
// caller handles them.
function queue(work: () => Promise<void>): Promise<void> {
  const next = chain.then(work);
  chain = next.catch(() => {});
  return next;
}

function replace(p: ProjectView): void {
  putProject(p);
  hooks.redrawHeader();
  hooks.redrawSidebar();
  hooks.redrawPanel();
  if (dialogProject === p.id && isOpen("modal")) draw(p);
}

// A look change keeps the part not chosen; nothing is sent when the look
// stays, or for a colour while the icon is an uploaded image.
export function lookChange(p: { icon: ProjectIcon | null; color: string | null }, change: { icon?: ProjectIcon; color?: string | null }):
  | { icon: ProjectIcon; color: string | null }
  | null {
  const current = { icon: p.icon ?? { kind: "initials" as const }, color: p.color };
  if (change.color !== undefined && current.icon.kind === "image") return null;
  const next = { icon: change.icon ?? current.icon, color: change.color !== undefined ? change.color : current.color };
  if (JSON.stringify(next) === JSON.stringify(current)) return null;
  return next;
}

function sendLook(p: ProjectView, change: { icon?: ProjectIcon; color?: string | null }): void {
  const look = lookChange(p, change);
  if (!look) return;
  void queue(async () => {
    replace(readProject(await invoke("update_project", { root: p.root, projectId: p.id, change: { field: "look", icon: look.icon, color: look.color } })));
  }).catch(reportFailure);
}

export function iconMatches(query: string, group: string, name: string): boolean {
  const words = query.toLowerCase().split(/\s+/).filter(Boolean);
  const hay = `${name.replace(/-/g, " ")} ${group.toLowerCase()}`;
  return words.every((w) => hay.includes(w));
}

function iconPanel(p: ProjectView): SafeHtml {
  if (iconTab === "initials") return html`<p class="help">Up to two letters from the project’s name, on its colour.</p>`;
  if (iconTab === "image")
    return html`<div class="image-frame">${p.iconImage ? html`<img src="${p.iconImage}" alt="" />` : ""}</div>
      <div class="row-actions"><button type="button" class="button" data-act="choose-image">${p.iconImage ? "Replace image…" : "Choose image…"}</button>
      <button type="button" class="button" data-act="remove-image" ${p.iconImage ? "" : raw("disabled")}>Remove image</button></div>
      <p class="field-error image-error" hidden></p>
      <p class="help">PNG, JPEG or WebP, up to 10 MB. It’s cropped to a square, made small, and kept with the project’s settings, never with its files or sent to the model.</p>`;
  const groups = PRESET_GROUPS.map((g) => ({ title: g.title, icons: g.icons.filter((i) => iconMatches(iconQuery, g.title, i.name)) })).filter((g) => g.icons.length);
  return html`<label class="field"><span class="field-label">Search icons</span><input type="search" id="iconSearch" value="${iconQuery}" autocomplete="off" /></label>
    ${groups.length
      ? groups.map((g) => html`<h4>${g.title}</h4><div class="icon-grid">${g.icons.map((i) => html`<button type="button" class="icon-button icon-choice" data-icon="${i.name}" aria-label="${i.name.replace(/-/g, " ")}" aria-pressed="${p.icon?.kind === "preset" && p.icon.name === i.name}">${raw(i.svg.replace("<svg", '<svg aria-hidden="true" focusable="false"'))}</button>`)}</div>`)
      : html`<p class="note">No icons match “${iconQuery}”.</p>`}`;
}

// The keys that name a control across redraws: the keyboard stays on the
// control that changed, not on the page's body.
const CONTROL_KEYS = ["colour", "icon", "iconTab", "access", "openFolder", "removeFolder", "act"] as const;

function controlSelector(el: Element | null, body: HTMLElement): string | null {
  if (!(el instanceof HTMLElement) || !body.contains(el)) return null;
  if (el.id) return `#${CSS.escape(el.id)}`;
  for (const k of CONTROL_KEYS) {
    const v = el.dataset[k];
    if (v !== undefined) return `[data-${k.replace(/[A-Z]/g, (c) => "-" + c.toLowerCase())}="${CSS.escape(v)}"]`;
  }
  return null;
}

function draw(p: ProjectView): void {
  const body = document.getElementById("modalBody");
  if (!body) return;
  const focused = controlSelector(document.activeElement, body);
  drawBody(body, p);
  if (focused) body.querySelector<HTMLElement>(focused)?.focus();
}

function drawBody(body: HTMLElement, p: ProjectView): void {
  const colourDisabled = p.icon?.kind === "image";
  const colour = p.color && (BADGE_COLOURS as readonly string[]).includes(p.color) ? p.color : "";
  body.innerHTML = html`<div class="project-settings">
    <header class="ps-head">${badge(p, "large")}<h2>${p.title}</h2></header>
    <label class="field"><span class="field-label">Name</span><input id="psName" maxlength="100" value="${p.title}" /></label>
    <p class="field-error name-error" hidden></p>
    <p class="help">The new name shows everywhere straight away. The project’s folder in Quenmoor keeps its current name.</p>
    <fieldset class="group"><legend>Icon</legend>
      <div class="tabs" role="tablist" aria-label="Icon">${(["initials", "preset", "image"] as const).map((t) => html`<button type="button" role="tab" class="tab" data-icon-tab="${t}" aria-selected="${iconTab === t}" tabindex="${iconTab === t ? 0 : -1}">${t === "initials" ? "Initials" : t === "preset" ? "Icon" : "Upload image"}</button>`)}</div>
      <div class="icon-panel">${iconPanel(p)}</div></fieldset>
    <fieldset class="group"><legend>Colour</legend>
      <div class="swatches" role="radiogroup" aria-label="Colour">
        <button type="button" role="radio" class="swatch auto" data-colour="" aria-checked="${colour === ""}" tabindex="${colour === "" ? 0 : -1}" ${colourDisabled ? raw("disabled") : ""}>Automatic</button>
        ${BADGE_COLOURS.map((c) => html`<button type="button" role="radio" class="swatch c-${c}" data-colour="${c}" aria-label="${c}" aria-checked="${colour === c}" tabindex="${colour === c ? 0 : -1}" ${colourDisabled ? raw("disabled") : ""}></button>`)}
      </div>
      ${colourDisabled ? html`<p class="note">Colour applies to initials and icons, not to an uploaded image.</p>` : ""}</fieldset>
    <fieldset class="group" id="psFolders"><legend>Folders</legend>
      <button type="button" class="button small" data-act="add-folder">Add folder</button>
      <div class="folder-row"><div><strong>Project folder</strong><span class="path">${homeRelativePath(p.root)}</span></div><span class="meta">Quenmoor’s own</span>
        <button type="button" class="button small" data-open-folder="">Open</button></div>
      ${p.folders.map((f) => html`<div class="folder-row"><div><strong>${f.name}</strong>${f.available ? html`<span class="path">${homeRelativePath(f.path)}</span>` : html`<span class="alert-text">${raw(icon("alert"))}Can’t find this folder. Reconnect it, or remove it.</span>`}</div>
        <select data-access="${f.name}" aria-label="Access for ${f.name}"><option value="ro" ${f.writable ? "" : raw("selected")}>Read only</option><option value="rw" ${f.writable ? raw("selected") : ""}>Read &amp; write</option></select>
        <button type="button" class="button small" data-open-folder="${f.name}" ${f.available ? "" : raw("disabled")}>Open ${f.name}</button>
        <button type="button" class="icon-button" data-remove-folder="${f.name}" aria-label="Remove ${f.name} from the project">${raw(icon("trash"))}</button></div>`)}
      <p class="note">Removing a folder from the project never changes the folder or anything in it.</p>
    </fieldset></div>`.text;
}

export function openProjectSettings(projectId: string, at?: "folders"): void {
  const entry = findProject(projectId);
  if (!entry) return;
  const p = entry.project;
  dialogProject = projectId;
  iconTab = p.icon?.kind === "preset" ? "preset" : p.icon?.kind === "image" ? "image" : "initials";
  iconQuery = "";
  const body = showDialog(html``, { size: "lg", label: "Project settings", onClose: () => (dialogProject = null) });
  draw(p);
  const current = () => findProject(projectId)?.project ?? p;
  if (at === "folders") document.getElementById("psFolders")?.scrollIntoView();
  body.addEventListener("change", (e) => {
    const t = e.target as HTMLElement;
    if (t.id === "psName") saveName(current(), (t as HTMLInputElement).value);
    const access = (t as HTMLSelectElement).dataset?.access;
    if (access)
      void queue(async () => {
        const q = current();
        replace(readProject(await invoke("update_project_folder", { root: q.root, projectId: q.id, name: access, writable: (t as HTMLSelectElement).value === "rw" })));
      }).catch(reportFailure);
  });
  body.addEventListener("keydown", (e) => {
    const t = e.target as HTMLElement;
    if (t.id === "psName" && e.key === "Enter") {
      e.preventDefault();
      saveName(current(), (t as HTMLInputElement).value);
    }
    if (t.classList.contains("swatch") && ["ArrowLeft", "ArrowRight", "ArrowUp", "ArrowDown"].includes(e.key)) {
      const all = Array.from(body.querySelectorAll<HTMLButtonElement>(".swatch:not([disabled])"));
      const i = all.indexOf(t as HTMLButtonElement);
      const n = all[(i + (e.key === "ArrowLeft" || e.key === "ArrowUp" ? -1 : 1) + all.length) % all.length];
      e.preventDefault();
      n.focus();
      n.click();
    }
  });
  body.addEventListener("input", (e) => {
    const t = e.target as HTMLInputElement;
    if (t.id === "iconSearch") {
      iconQuery = t.value;
      const panel = body.querySelector(".icon-panel")!;
      panel.innerHTML = iconPanel(current()).text;
      const f = body.querySelector<HTMLInputElement>("#iconSearch")!;
      f.focus();
      f.setSelectionRange(f.value.length, f.value.length);
    }
    if (t.id === "psName" && t.value.trim()) body.querySelector<HTMLElement>(".name-error")!.hidden = true;
  });
  body.addEventListener("click", (e) => {
    const t = e.target as HTMLElement;
    const q = current();
    const tab = t.closest<HTMLElement>("[data-icon-tab]");
    if (tab) {
      iconTab = tab.dataset.iconTab as typeof iconTab;
      if (iconTab === "initials") sendLook(q, { icon: { kind: "initials" } });
      draw(q);
      body.querySelector<HTMLElement>(`[data-icon-tab="${iconTab}"]`)?.focus();
      return;
    }
    const choice = t.closest<HTMLElement>("[data-icon]");
    if (choice) return sendLook(q, { icon: { kind: "preset", name: choice.dataset.icon } });
    const swatch = t.closest<HTMLButtonElement>("[data-colour]");
    if (swatch && !swatch.disabled) return sendLook(q, { color: swatch.dataset.colour || null });
    if (t.closest('[data-act="remove-image"]')) return sendLook(q, { icon: { kind: "initials" } });
    if (t.closest('[data-act="choose-image"]')) return void chooseImage(q);
    if (t.closest('[data-act="add-folder"]')) return void addFolderFlow(q, true);
    const open = t.closest<HTMLElement>("[data-open-folder]");
    if (open)
      return void invoke("open_project_folder", { root: q.root, projectId: q.id, name: open.dataset.openFolder || null }).catch(reportFailure);
    const remove = t.closest<HTMLElement>("[data-remove-folder]");
    if (remove) {
      const name = remove.dataset.removeFolder!;
      void queue(async () => {
        replace(readProject(await invoke("update_project_folder", { root: q.root, projectId: q.id, name, writable: null })));
        showToast(`Removed ${name} from ${q.title}. Nothing in the folder changed.`);
      }).catch(reportFailure);
    }
  });
}

function saveName(p: ProjectView, value: string): void {
  const title = value.trim();
  const err = document.querySelector<HTMLElement>("#modalBody .name-error");
  if (title === p.title) return;
  if (!title) {
    if (err) {
      err.textContent = "Enter a project title";
      err.hidden = false;
    }
    return;
  }
  void queue(async () => {
    try {
      replace(readProject(await invoke("update_project", { root: p.root, projectId: p.id, change: { field: "title", title } })));
    } catch (e) {
      const el = document.querySelector<HTMLElement>("#modalBody .name-error");
      if (el) {
        el.textContent = String((e as Error)?.message ?? e);
        el.hidden = false;
      }
    }
  });
}

async function chooseImage(p: ProjectView): Promise<void> {
  const v = await invoke<unknown>("plugin:dialog|open", {
    directory: false,
    multiple: false,
    title: "Choose an image for the project",
    filters: [{ name: "Images", extensions: ["png", "jpg", "jpeg", "webp"] }],
  }).catch(reportFailure);
  if (typeof v !== "string") return;
  await queue(async () => {
    try {
      replace(readProject(await invoke("set_project_image", { root: p.root, projectId: p.id, path: v })));
    } catch (e) {
      const el = document.querySelector<HTMLElement>("#modalBody .image-error");
      if (el) {
        el.textContent = String((e as Error)?.message ?? e);
        el.hidden = false;
      }
    }
  });
}

// Add folder: the picker, then the access question.
export async function addFolderFlow(p: ProjectView, stacked = false): Promise<void> {
  const path = await pickFolder(`Add a folder to ${p.title}`).catch((e) => {
    reportFailure(e);
    return null;
  });
  if (!path) return;
  const name = baseName(path);
  const body = showDialog(
    html`<h2>Add ${name} to ${p.title}</h2><p class="path">${path}</p>
      <fieldset class="group"><legend class="sr-only">Access</legend>
        <label class="choice"><input type="radio" name="access" value="ro" checked /><span><strong>Read only</strong><span>Quenmoor can read and search it, and never saves there.</span></span></label>
        <label class="choice"><input type="radio" name="access" value="rw" /><span><strong>Read &amp; write</strong><span>Quenmoor can also save new files there. Changing or deleting a file still asks you first.</span></span></label></fieldset>
      <div class="dialog-actions"><button type="button" class="button" data-act="cancel">Cancel</button><button type="button" class="button primary" data-act="add">Add folder</button></div>`,
    { size: "md", stacked },
  );
  body.querySelector('[data-act="cancel"]')!.addEventListener("click", (e) => closeDialog(e.currentTarget as Element));
  body.querySelector('[data-act="add"]')!.addEventListener("click", (e) => {
    const writable = body.querySelector<HTMLInputElement>('input[name="access"]:checked')?.value === "rw";
    closeDialog(e.currentTarget as Element);
    void queue(async () => {
      replace(readProject(await invoke("add_project_folder", { root: p.root, projectId: p.id, path, writable })));
    }).catch(reportFailure);
  });
}
