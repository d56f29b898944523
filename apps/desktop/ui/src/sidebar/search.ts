// The sidebar search and the New chat project picker.
import { activeProjects, app, currentProject, findProject, hooks, openedProjects } from "../app/app";
import { act, invoke } from "../app/core";
import { navigation } from "../app/navigation";
import { canPreview } from "../lib/files";
import { html, raw, type SafeHtml } from "../lib/html";
import { icon } from "../lib/icons";
import { baseName, homeRelativePath, joinNames, relativeTime } from "../lib/text";
import { MessageSearch, snippetAround, type MessageResults } from "./message_search";
import { badge } from "../ui/badge";
import { noteOpener } from "../ui/dialog";
import { focusPrompt } from "../ui/shell";
import { createProjectDialog } from "./project_dialogs";
import { newChatIn } from "./projects";

interface Row {
  markup: SafeHtml;
  run: () => void;
}

let rows: Row[] = [];
let selected = -1;
let local: SafeHtml[] = [];
let messageSection: SafeHtml | null = null;
let localRows: Row[] = [];
let messageRows: Row[] = [];
let query = "";

const search = new MessageSearch(
  (projectId, q) => invoke("search_chats", { projectId, query: q }),
  (r) => showMessages(r),
);

function field(): HTMLInputElement {
  return document.getElementById("sideSearch") as HTMLInputElement;
}

function clearSearch(): void {
  field().value = "";
  query = "";
  search.cancel();
  document.getElementById("searchResults")!.hidden = true;
  document.getElementById("projects")!.hidden = false;
  rows = [];
}

function runRow(r: Row): void {
  clearSearch();
  field().blur();
  // A dialog the row opens gives the keyboard back to the search field.
  noteOpener(field());
  r.run();
  noteOpener(null);
}

function draw(): void {
  const box = document.getElementById("searchResults")!;
  rows = [...localRows.slice(0, localChatCount), ...messageRows, ...localRows.slice(localChatCount)];
  if (selected >= rows.length) selected = rows.length - 1;
  let i = 0;
  const sel = (markup: SafeHtml) => {
    const n = i++;
    return html`<div class="result${n === selected ? " selected" : ""}" role="option" aria-selected="${n === selected}" data-row="${n}">${markup}</div>`;
  };
  const sections: SafeHtml[] = [];
  const chats = localRows.slice(0, localChatCount);
  if (chats.length) sections.push(html`<h4>Chats</h4>${chats.map((r) => sel(r.markup))}`);
  if (messageSection !== null || messageRows.length) sections.push(html`<h4>In messages</h4>${messageRows.map((r) => sel(r.markup))}${messageSection ?? ""}`);
  const rest = localRows.slice(localChatCount);
  const projects = rest.filter((r) => (r as Row & { kind?: string }).kind === "project");
  const files = rest.filter((r) => (r as Row & { kind?: string }).kind === "file");
  if (projects.length) sections.push(html`<h4>Projects</h4>${projects.map((r) => sel(r.markup))}`);
  if (files.length) sections.push(html`<h4>Files</h4>${files.map((r) => sel(r.markup))}`);
  box.innerHTML = (sections.length ? html`${sections}` : html`<div class="empty"><strong>No matches</strong><p>Try a different word, or part of a file name.</p></div>`).text;
  void local;
}

let localChatCount = 0;

function runLocal(q: string): void {
  const found: (Row & { kind: string })[] = [];
  const chats: (Row & { kind: string })[] = [];
  for (const e of openedProjects()) {
    const list = [...(e.chats ?? [])].sort((a, b) => (Date.parse(b.last_active ?? b.started_at) || 0) - (Date.parse(a.last_active ?? a.started_at) || 0));
    for (const c of list) {
      if (chats.length >= 12) break;
      if (!c.title.toLowerCase().includes(q)) continue;
      const archived = app.archivedChats.includes(c.id) || app.archivedProjects.has(e.project.id);
      chats.push({
        kind: "chat",
        markup: html`${badge(e.project, "small")}<span class="result-title">${c.title}</span><span class="meta">${e.project.title}${archived ? " · archived" : ""}</span>`,
        run: () => void act(() => openFromSearch(e.project.id, c.id)),
      });
    }
  }
  for (const e of activeProjects())
    if (e.project.title.toLowerCase().includes(q))
      found.push({ kind: "project", markup: html`${badge(e.project, "small")}<span class="result-title">${e.project.title}</span><span class="meta">New chat in this project</span>`, run: () => newChatIn(e.project.id) });
  const p = currentProject();
  if (p)
    for (const f of p.files.filter((f) => f.toLowerCase().includes(q)).slice(0, 8))
      found.push({ kind: "file", markup: html`${raw(icon("file"))}<span class="result-title">${baseName(f)}</span><span class="meta">${f}</span>`, run: () => void act(() => (canPreview(f) ? navigation.previewFile(f) : navigation.revealFile(f))) });
  localChatCount = chats.length;
  localRows = [...chats, ...found];
}

async function openFromSearch(projectId: string, sessionId: string): Promise<void> {
  if (app.archivedChats.includes(sessionId) || app.archivedProjects.has(projectId)) {
    app.archivedChats = app.archivedChats.filter((id) => id !== sessionId);
    app.archivedProjects.delete(projectId);
    void app.state.write("tolvane.archived-chat-ids", () => JSON.stringify(app.archivedChats)).catch(() => {});
    void app.state.write("tolvane.archived-project-ids", () => JSON.stringify([...app.archivedProjects])).catch(() => {});
  }
  if (app.currentProjectId !== projectId) {
    app.currentProjectId = projectId;
    hooks.redrawHeader();
    document.getElementById("composer")!.hidden = false;
  }
  await navigation.openChat(projectId, sessionId);
  focusPrompt();
}

// A hit's snippet with its match marked, the match always within it.
function snippetMarkup(snippet: string, q: string) {
  const { before, match, after } = snippetAround(snippet, q);
  return match ? html`${before}<mark>${match}</mark>${after}` : html`${before}`;
}

function showMessages(r: MessageResults): void {
  if (r.query !== query) return;
  messageRows = [];
  for (const { projectId, hits } of r.found) {
    const e = findProject(projectId);
    if (!e) continue;
    for (const h of hits.slice(0, 6)) {
      const c = e.chats?.find((x) => x.id === h.session_id);
      if (!c) continue;
      messageRows.push({
        markup: html`${badge(e.project, "small")}<span class="result-title">${c.title}</span><span class="snippet">${snippetMarkup(h.snippet, r.query)}</span><span class="meta">${h.ts ? relativeTime(h.ts) : ""}</span>`,
        run: () => void act(() => openFromSearch(projectId, c.id)),
      });
    }
  }
  const failed = r.failed.map((id) => findProject(id)?.project.title ?? id);
  messageSection = failed.length ? html`<p class="note">Couldn't search inside chats in ${joinNames(failed)}.</p>` : html``;
  draw();
}

export function bindSearch(): void {
  const f = field();
  f.addEventListener("input", () => {
    query = f.value.trim().toLowerCase();
    const box = document.getElementById("searchResults")!;
    const list = document.getElementById("projects")!;
    messageRows = [];
    messageSection = null;
    if (!query) {
      clearSearch();
      return;
    }
    runLocal(query);
    selected = -1;
    box.hidden = false;
    list.hidden = true;
    draw();
    search.input(f.value.trim(), activeProjects().map((e) => e.project.id));
  });
  f.addEventListener("keydown", (e) => {
    if (e.key === "Escape") {
      if (f.value) clearSearch();
      else f.blur();
      e.preventDefault();
      return;
    }
    if (!rows.length) return;
    if (e.key === "ArrowDown") selected = (selected + 1) % rows.length;
    else if (e.key === "ArrowUp") selected = (selected - 1 + rows.length) % rows.length;
    else if (e.key === "Enter") {
      if (selected >= 0) runRow(rows[selected]);
      else runRow(rows[0]);
    } else return;
    e.preventDefault();
    draw();
  });
  document.getElementById("searchResults")!.addEventListener("click", (e) => {
    const r = (e.target as HTMLElement).closest<HTMLElement>("[data-row]");
    if (r) runRow(rows[Number(r.dataset.row)]);
  });
}

// New chat in project ---------------------------------------------------

export function openPicker(anchor: HTMLElement): void {
  const projects = activeProjects();
  if (!projects.length) return createProjectDialog();
  document.getElementById("picker")?.remove();
  const returnFocus = document.activeElement as HTMLElement | null;
  const el = document.createElement("div");
  el.id = "picker";
  el.className = "popup picker";
  el.setAttribute("role", "dialog");
  el.setAttribute("aria-label", "New chat in project");
  el.innerHTML = html`<input class="picker-field" placeholder="New chat in…" aria-label="New chat in…" autocomplete="off" role="combobox" aria-expanded="true" aria-controls="pickerList" />
    <div id="pickerList" role="listbox"></div>`.text;
  document.body.appendChild(el);
  const r = anchor.getBoundingClientRect();
  el.style.position = "fixed";
  el.style.left = `${Math.max(8, r.left)}px`;
  el.style.top = `${r.bottom + 4}px`;
  const input = el.querySelector<HTMLInputElement>(".picker-field")!;
  const list = el.querySelector<HTMLElement>("#pickerList")!;
  let shown = projects;
  let sel = Math.max(0, projects.findIndex((p) => p.project.id === app.currentProjectId));
  const close = () => {
    el.remove();
    document.removeEventListener("pointerdown", outside, true);
    returnFocus?.focus();
  };
  const pick = (i: number) => {
    close();
    if (i < shown.length) newChatIn(shown[i].project.id);
    else createProjectDialog();
  };
  const draw = () => {
    const q = input.value.trim().toLowerCase();
    shown = projects.filter((p) => p.project.title.toLowerCase().includes(q));
    const total = shown.length + 1;
    sel = ((sel % total) + total) % total;
    list.innerHTML = html`${shown.map((p, i) => html`<div class="result${i === sel ? " selected" : ""}" role="option" aria-selected="${i === sel}" data-i="${i}" id="pick-${i}">${badge(p.project, "small")}<span class="result-title">${p.project.title}</span><span class="meta">${homeRelativePath(p.project.root)}</span>${i < 9 ? html`<kbd>${i + 1}</kbd>` : ""}</div>`)}
      <h4>Or</h4>${shown.length ? "" : html`<p class="note">No matching projects</p>`}
      <div class="result${sel === shown.length ? " selected" : ""}" role="option" aria-selected="${sel === shown.length}" data-i="${shown.length}" id="pick-${shown.length}">${raw(icon("plus"))}<span class="result-title">New project</span><span class="meta">Name it, and add any folders it should use</span></div>`.text;
    input.setAttribute("aria-activedescendant", `pick-${sel}`);
  };
  const outside = (e: Event) => {
    if (!el.contains(e.target as Node)) close();
  };
  document.addEventListener("pointerdown", outside, true);
  input.addEventListener("input", () => {
    sel = 0;
    draw();
  });
  input.addEventListener("keydown", (e) => {
    if (e.key === "ArrowDown") sel++;
    else if (e.key === "ArrowUp") sel--;
    else if (e.key === "Enter") return void (e.preventDefault(), pick(sel));
    else if (e.key === "Escape") return void (e.preventDefault(), close());
    else if (/^[1-9]$/.test(e.key) && !input.value) {
      const n = Number(e.key) - 1;
      if (n < shown.length) {
        e.preventDefault();
        pick(n);
      }
      return;
    } else return;
    e.preventDefault();
    draw();
  });
  list.addEventListener("click", (e) => {
    const r = (e.target as HTMLElement).closest<HTMLElement>("[data-i]");
    if (r) pick(Number(r.dataset.i));
  });
  list.addEventListener("pointermove", (e) => {
    const r = (e.target as HTMLElement).closest<HTMLElement>("[data-i]");
    if (r && Number(r.dataset.i) !== sel) {
      sel = Number(r.dataset.i);
      draw();
    }
  });
  draw();
  input.focus();
}
