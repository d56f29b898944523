// The project list and the sidebar's one list of chats.
import { type Entry, type OpenedEntry, type UnopenedEntry, activeProjects, app, currentProject, findProject, hooks, openedProjects } from "../app/app";
import { act, invoke, reportFailure } from "../app/core";
import { readChats, readProject, type ProjectView } from "../app/model";
import { newChat, openChat, showChat } from "../chat/chat_view";
import { html, raw, type SafeHtml } from "../lib/html";
import { icon, presetIcon } from "../lib/icons";
import { BADGE_COLOURS, baseName, badgeTone, cut, displayPath, duration, initials, relativeTime } from "../lib/text";
import { readListMigrating } from "../state/kv";
import { closeDialog, confirmDialog, showDialog } from "../ui/dialog";
import { openMenu } from "../ui/menu";
import { focusPrompt } from "../ui/shell";
import { showToast } from "../ui/toast";

const PATHS = "quenmoor.project-paths";
const KNOWN = "quenmoor.known-projects";
const ARCH_P = "tolvane.archived-project-ids";
const ARCH_C = "tolvane.archived-chat-ids";

export function badge(p: { id: string; title: string; icon: { kind: string; name?: string } | null; color: string | null; iconImage?: string | null }, size = ""): SafeHtml {
  const colour = p.color && (BADGE_COLOURS as readonly string[]).includes(p.color) ? `c-${p.color}` : `tone-${badgeTone(p.id)}`;
  if (p.icon?.kind === "image" && p.iconImage) return html`<span class="badge ${size}" aria-hidden="true"><img src="${p.iconImage}" alt="" /></span>`;
  const preset = p.icon?.kind === "preset" && p.icon.name ? presetIcon(p.icon.name) : null;
  return html`<span class="badge ${colour} ${size}" aria-hidden="true">${preset ? raw(preset) : initials(p.title)}</span>`;
}

function storeLists(): void {
  const paths = app.entries.map((e) => (e.kind === "opened" ? e.project.root : e.root));
  const known: Record<string, unknown> = {};
  for (const e of app.entries) {
    if (e.kind !== "opened") continue;
    const p = e.project;
    known[p.root] = { id: p.id, title: p.title, ...(p.icon?.kind === "preset" ? { icon: { kind: "preset", name: p.icon.name } } : {}), ...(p.color ? { color: p.color } : {}) };
  }
  void app.state.write(PATHS, () => JSON.stringify(paths)).catch(() => {});
  void app.state.write(KNOWN, () => JSON.stringify(known)).catch(() => {});
}

function storeArchived(): void {
  void app.state.write(ARCH_P, () => JSON.stringify([...app.archivedProjects])).catch(() => {});
  void app.state.write(ARCH_C, () => JSON.stringify(app.archivedChats)).catch(() => {});
}

export function unavailableReason(error: string): string {
  const e = error.toLowerCase();
  if (/no such file|cannot find|not found/.test(e))
    return "The folder can’t be found. It may have been moved or renamed, or be on a drive or network share that isn’t connected.";
  if (/permission denied|not permitted|access is denied/.test(e)) return "Quenmoor doesn’t have permission to open the folder.";
  return error;
}

// Puts an opened project in the list: it replaces the entries of the same
// root or id, or goes where the first of them was, or at the top.
export function putProject(project: ProjectView, replacing?: Entry): OpenedEntry {
  const existing = findProject(project.id);
  if (existing) {
    existing.project = project;
    app.entries = app.entries.filter((e) => e === existing || !(e.kind === "unopened" && (e === replacing || e.root === project.root || e.id === project.id)));
    return existing;
  }
  const entry: OpenedEntry = { kind: "opened", project, chats: null, loadCounter: 0 };
  const at = app.entries.findIndex((e) => e.kind === "unopened" && (e === replacing || e.root === project.root || e.id === project.id));
  app.entries = app.entries.filter((e) => !(e.kind === "unopened" && (e === replacing || e.root === project.root || e.id === project.id)));
  if (at >= 0) app.entries.splice(Math.min(at, app.entries.length), 0, entry);
  else app.entries.unshift(entry);
  return entry;
}

export async function loadChats(projectId: string): Promise<void> {
  const entry = findProject(projectId);
  if (!entry) return;
  const counter = ++entry.loadCounter;
  const chats = readChats(await invoke("sessions", { projectId }));
  if (counter !== entry.loadCounter) return;
  // Chats sent but not yet in the store's list stay listed.
  const listedHere = [...app.chats.values()].filter((c) => c.projectId === projectId && c.listed && !chats.some((s) => s.id === c.sessionId));
  entry.chats = [
    ...listedHere.map((c) => ({ id: c.sessionId, title: c.title, started_at: new Date().toISOString(), last_active: new Date().toISOString(), last_seq: 0 })),
    ...chats,
  ];
  for (const s of chats) {
    const c = app.chats.get(s.id);
    if (c) c.title = s.title;
  }
  hooks.redrawSidebar();
}

export async function loadProjects(): Promise<void> {
  const local = typeof localStorage !== "undefined" ? localStorage : null;
  const [archP, archC, paths, knownText, homes] = await Promise.all([
    readListMigrating(app.state, ARCH_P, local),
    readListMigrating(app.state, ARCH_C, local),
    readListMigrating(app.state, PATHS, local),
    app.state.read(KNOWN).catch(() => null),
    invoke<unknown>("project_homes").then(
      (v) => (Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : []),
      (e) => {
        showToast(`Some projects may be missing: Quenmoor couldn’t read its projects folder (${cut(String((e as Error)?.message ?? e ?? "") || "unknown error", 200)}).`);
        return [] as string[];
      },
    ),
  ]);
  app.archivedProjects = new Set(archP);
  app.archivedChats = archC;
  let known: Record<string, { id?: string; title?: string; icon?: unknown; color?: string }> = {};
  try {
    const v = knownText ? JSON.parse(knownText) : {};
    if (v && typeof v === "object" && !Array.isArray(v)) known = v;
  } catch {
    known = {};
  }
  const roots = [...new Set([...paths, ...homes])];
  app.entries = roots.map((root) => {
    const k = known[root] && typeof known[root] === "object" ? known[root] : {};
    return {
      kind: "unopened",
      root,
      id: typeof k.id === "string" ? k.id : null,
      title: typeof k.title === "string" ? k.title : baseName(root) || root,
      look: { icon: k.icon ?? null, color: typeof k.color === "string" ? k.color : null },
      error: null,
      opening: true,
    } satisfies Entry;
  });
  let allOk = true;
  const work = app.entries.map(async (entry) => {
    if (entry.kind !== "unopened") return;
    try {
      const project = readProject(await invoke("open_project", { path: entry.root }));
      const opened = putProject(project, entry);
      if (app.ready && !app.currentProjectId && !app.archivedProjects.has(project.id)) selectProject(project.id);
      try {
        await loadChats(opened.project.id);
      } catch (e) {
        allOk = false;
        reportFailure(e);
      }
    } catch (e) {
      allOk = false;
      entry.error = String((e as Error)?.message ?? e);
    } finally {
      entry.opening = false;
    }
  });
  await Promise.race([Promise.all(work), new Promise((r) => setTimeout(r, 4000))]);
  const first = activeProjects()[0];
  if (first && !app.currentProjectId) selectProject(first.project.id);
  else if (!first) showNoProject();
  app.listed = true;
  hooks.redrawSidebar();
  void Promise.all(work).then(() => {
    if (allOk) {
      const ids = new Set(openedProjects().map((e) => e.project.id));
      const chatIds = new Set(openedProjects().flatMap((e) => (e.chats ?? []).map((c) => c.id)));
      app.archivedProjects = new Set([...app.archivedProjects].filter((id) => ids.has(id)));
      app.archivedChats = app.archivedChats.filter((id) => chatIds.has(id));
      storeArchived();
    }
    storeLists();
    if (!app.currentProjectId) {
      const f = activeProjects()[0];
      if (f) selectProject(f.project.id);
    }
    hooks.redrawSidebar();
  });
}

export function selectProject(projectId: string): void {
  const entry = findProject(projectId);
  if (!entry) return;
  app.currentProjectId = projectId;
  const chat = newChat(projectId);
  showChat(chat);
  hooks.redrawHeader();
  hooks.redrawPanel();
  hooks.reloadSkills();
  document.getElementById("composer")!.hidden = false;
  focusPrompt();
}

export function newChatIn(projectId: string): void {
  if (app.currentProjectId === projectId) {
    showChat(newChat(projectId));
    focusPrompt();
  } else selectProject(projectId);
  void loadChats(projectId).catch(reportFailure);
}

export function showNoProject(): void {
  app.currentProjectId = null;
  app.current = null;
  hooks.redrawHeader();
  document.getElementById("composer")!.hidden = true;
  const m = document.getElementById("messages")!;
  const unavailable = app.entries.filter((e) => e.kind === "unopened" && !(e.id && app.archivedProjects.has(e.id)));
  if (unavailable.length) {
    const one = unavailable.length === 1 ? (unavailable[0] as { title: string }) : null;
    m.innerHTML = html`<div class="welcome first-run">
      <h2>${one ? `${one.title} is unavailable` : "Your projects are unavailable"}</h2>
      <p>${one
        ? "Quenmoor can’t open its folder in Quenmoor right now. If you moved or renamed it, put it back and try again, or open it where it is now with Open a project folder. Its chats are kept and come back when the folder opens."
        : "Quenmoor can’t open their folders in Quenmoor right now. If you moved or renamed them, put them back and try again, or open each where it is now with Open a project folder. Chats are kept and come back when the folders open."}</p>
      <div class="welcome-actions"><button type="button" class="button primary" data-act="retry-all">Try again</button><button type="button" class="button" data-act="create">Create a project</button><button type="button" class="button" data-act="open-folder">Open a project folder…</button></div></div>`.text;
  } else if (openedProjects().length) {
    m.innerHTML = html`<div class="welcome first-run"><h2>No active projects</h2><p>Every project is archived. Restore one from the archive, or create a new project to start again.</p>
      <div class="welcome-actions"><button type="button" class="button primary" data-act="create">Create a project</button><button type="button" class="button" data-act="archive">Open archive</button><button type="button" class="button" data-act="open-folder">Open a project folder…</button></div></div>`.text;
  } else {
    m.innerHTML = html`<div class="welcome first-run">
      <h1 class="display">Welcome to Quenmoor</h1>
      <p class="tagline">Your chat, Your Docs. Your data</p>
      <p>Start with a project: one client, one matter, one job — with its own chats, memory and files, and any of your folders you choose to add.</p>
      <ol class="steps">
        <li><strong>Create a project</strong><span>Just give it a name. Quenmoor keeps its files, memory and drafts in its own folder in Quenmoor in your home folder.</span></li>
        <li><strong>Add your folders</strong><span>Optional. Link any folders Quenmoor may use, each read only or read and write.</span></li>
        <li><strong>Ask for what you need</strong><span>Draft, summarise, or review across the project’s files.</span></li>
      </ol>
      <div class="welcome-actions"><button type="button" class="button primary" data-act="create">Create your first project</button><button type="button" class="button" data-act="open-folder">Open a project folder…</button></div>
      <p class="note">Quenmoor only reads or writes the folders you add, and existing documents are never overwritten.</p></div>`.text;
  }
  hooks.redrawPanel();
}

export function drawHeader(): void {
  const p = currentProject();
  const btn = document.getElementById("projectMenuBtn") as HTMLButtonElement;
  const name = document.getElementById("projectName")!;
  const path = document.getElementById("projectPath")!;
  const b = document.getElementById("projectBadge")!;
  btn.disabled = !p;
  if (p) {
    name.textContent = p.title;
    path.textContent = displayPath(p.root);
    b.outerHTML = badge(p).text.replace('class="badge', 'id="projectBadge" class="badge');
  } else {
    b.innerHTML = "";
    if (!app.entries.length) {
      name.textContent = "Quenmoor";
      path.textContent = "Create a project to get started";
    } else {
      name.textContent = "No project selected";
      path.textContent = app.entries.some((e) => e.kind === "unopened") ? "Project folders can’t be opened right now" : "Restore a project from the archive, or create a new one";
    }
  }
}

function chatRecency(entry: OpenedEntry, c: { id: string; last_active: string | null; started_at: string }): number {
  const state = app.chats.get(c.id);
  if (state?.busy) return Date.now();
  return Date.parse(c.last_active ?? c.started_at) || 0;
}

export function drawSidebar(): void {
  const list = document.getElementById("projects");
  if (!list) return;
  const rows: SafeHtml[] = [];
  for (const e of app.entries) {
    if (e.kind !== "unopened" || (e.id && app.archivedProjects.has(e.id))) continue;
    rows.push(html`<div class="project-card unavailable" data-root="${e.root}">
      ${badge({ id: e.id ?? e.root, title: e.title, icon: null, color: e.look.color })}
      <div class="row-text"><span class="row-title">${e.title}</span><span class="row-meta" title="${e.root} — ${e.error ? unavailableReason(e.error) : ""}">${e.opening ? "Opening…" : "Unavailable"}</span></div>
      <button type="button" class="button small" data-act="retry" ${e.opening ? raw("disabled") : ""}>Retry</button>
      <button type="button" class="icon-button" data-act="card-menu" aria-haspopup="menu" aria-expanded="false" aria-label="Project actions for ${e.title}" data-tip="More">${raw(icon("more"))}</button></div>`);
  }
  const chats: { entry: OpenedEntry; c: NonNullable<OpenedEntry["chats"]>[number]; at: number }[] = [];
  for (const entry of activeProjects())
    for (const c of entry.chats ?? []) if (!app.archivedChats.includes(c.id)) chats.push({ entry, c, at: chatRecency(entry, c) });
  chats.sort((a, b) => b.at - a.at);
  const now = new Date();
  for (const { entry, c } of chats) {
    const state = app.chats.get(c.id);
    const current = app.current?.sessionId === c.id;
    const status = state?.busy
      ? html`<span class="row-status working"><span class="spinner" aria-hidden="true"></span>Working ${duration(Date.now() - (state.runStartedAt ?? Date.now()))}</span>`
      : state?.finishedUnseen
        ? html`<span class="row-status done">${raw(icon("check"))}Done</span>`
        : html`<span class="row-time" data-time="${c.last_active ?? c.started_at}">${relativeTime(c.last_active ?? c.started_at, now)}</span>`;
    // The row's name is its title, then the project and state: the head that
    // shows those above the title is left out of it and said after, so the
    // name starts with the words the row shows.
    const after = `, in ${entry.project.title}${state?.busy ? ", working" : state?.finishedUnseen ? ", reply ready" : ""}`;
    rows.push(html`<div class="chat-row${current ? " current" : ""}" data-project="${entry.project.id}" data-session="${c.id}">
      <button type="button" class="chat-open" ${current ? raw('aria-current="true"') : ""}>
        <span class="row-head" aria-hidden="true">${badge(entry.project, "small")}<span class="row-project">${entry.project.title}</span>${status}</span>
        <span class="row-title">${c.title}</span><span class="sr-only">${after}</span>
      </button>
      <button type="button" class="icon-button row-archive" aria-label="Archive ${c.title}" data-tip="Archive">${raw(icon("archive"))}</button></div>`);
  }
  if (!chats.length) {
    if (!app.entries.length) rows.push(html`<p class="empty-note">No projects yet — create one to get started.</p>`);
    else if (activeProjects().length) rows.push(html`<p class="empty-note">No chats yet. Start one with New chat.</p>`);
    else if (!app.entries.some((e) => e.kind === "unopened")) rows.push(html`<p class="empty-note">No active projects. Restore one from the archive in Settings.</p>`);
  }
  const archived = app.archivedChats
    .map((id) => {
      for (const e of openedProjects()) {
        const c = e.chats?.find((x) => x.id === id);
        if (c) return { e, c };
      }
      return null;
    })
    .filter((x): x is NonNullable<typeof x> => !!x)
    .reverse();
  if (archived.length) {
    const open = list.dataset.shelf === "open";
    rows.push(html`<div class="shelf"><button type="button" class="shelf-head" aria-expanded="${open}">Archived <span class="count">${archived.length}</span></button>
      ${open ? archived.slice(0, 25).map(({ e, c }) => html`<div class="chat-row archived" data-project="${e.project.id}" data-session="${c.id}">
        <button type="button" class="chat-open"><span class="row-head">${badge(e.project, "small")}<span class="row-title">${c.title}</span><span class="sr-only">, in ${e.project.title}</span><span class="row-time" aria-hidden="true">${relativeTime(c.last_active ?? c.started_at, now)}</span></span></button>
        <button type="button" class="button small" data-act="unarchive">Unarchive</button></div>`) : ""}</div>`);
  }
  const markup = html`${rows}`.text;
  if (list.innerHTML !== markup) {
    const focused = document.activeElement?.closest(".chat-row")?.getAttribute("data-session");
    list.innerHTML = markup;
    if (focused) list.querySelector<HTMLElement>(`.chat-row[data-session="${CSS.escape(focused)}"] .chat-open`)?.focus();
  }
  hooks.sidebarDrawn();
}

export function bindSidebar(): void {
  const list = document.getElementById("projects")!;
  list.addEventListener("click", (e) => {
    const t = e.target as HTMLElement;
    const row = t.closest<HTMLElement>(".chat-row");
    if (t.closest(".shelf-head")) {
      list.dataset.shelf = list.dataset.shelf === "open" ? "" : "open";
      drawSidebar();
      return;
    }
    if (row) {
      const projectId = row.dataset.project!;
      const sessionId = row.dataset.session!;
      if (t.closest(".row-archive")) return void archiveChat(sessionId);
      if (t.closest('[data-act="unarchive"]')) {
        app.archivedChats = app.archivedChats.filter((id) => id !== sessionId);
        storeArchived();
        drawSidebar();
        return;
      }
      void act(() => openChatFromList(projectId, sessionId));
      return;
    }
    const card = t.closest<HTMLElement>(".project-card");
    if (card && t.closest('[data-act="retry"]')) void act(() => retryUnavailable([card.dataset.root!]));
    const more = t.closest<HTMLElement>('[data-act="card-menu"]');
    if (card && more) unavailableMenu(card.dataset.root!, more);
  });
  list.addEventListener("contextmenu", (e) => {
    const row = (e.target as HTMLElement).closest<HTMLElement>(".chat-row");
    if (!row) return;
    e.preventDefault();
    const keyboard = e.clientX === 0 && e.clientY === 0;
    const r = row.getBoundingClientRect();
    chatMenu(row.dataset.project!, row.dataset.session!, keyboard ? { x: r.left + 12, y: r.bottom } : { x: e.clientX, y: e.clientY });
  });
}

async function openChatFromList(projectId: string, sessionId: string): Promise<void> {
  if (app.currentProjectId !== projectId) {
    app.currentProjectId = projectId;
    hooks.redrawHeader();
    document.getElementById("composer")!.hidden = false;
  }
  await openChat(projectId, sessionId);
  void app.state.writeCoalesced("tolvane.open-chat", () => JSON.stringify(app.current ? { projectId: app.current.projectId, sessionId: app.current.started ? app.current.sessionId : null } : null)).catch(() => {});
}

export function archiveChat(sessionId: string): void {
  if (!app.archivedChats.includes(sessionId)) app.archivedChats.push(sessionId);
  storeArchived();
  if (app.current?.sessionId === sessionId && app.currentProjectId) showChat(newChat(app.currentProjectId));
  drawSidebar();
}

function chatSummary(sessionId: string) {
  for (const e of openedProjects()) {
    const c = e.chats?.find((x) => x.id === sessionId);
    if (c) return { e, c };
  }
  return null;
}

function chatMenu(projectId: string, sessionId: string, at: { x: number; y: number }): void {
  openMenu(
    [
      { text: "Archive", icon: "archive", run: () => archiveChat(sessionId) },
      "separator",
      { text: "Rename…", icon: "compose", run: () => renameChat(projectId, sessionId) },
      { text: "Project settings…", icon: "settings", run: () => hooks.openSettings("project:" + projectId) },
      "separator",
      { text: "Delete…", icon: "trash", danger: true, run: () => void deleteChat(projectId, sessionId) },
    ],
    at,
    { label: "Chat actions" },
  );
}

function renameChat(projectId: string, sessionId: string): void {
  const s = chatSummary(sessionId);
  const body = showDialog(
    html`<h2>Rename this chat</h2><form class="form" novalidate>
      <label class="field"><span class="field-label">Chat title</span><input name="title" maxlength="100" value="${s?.c.title ?? ""}" required /></label>
      <p class="field-error" hidden></p>
      <div class="dialog-actions"><button type="button" class="button" data-act="cancel">Cancel</button><button type="submit" class="button primary">Rename</button></div></form>`,
    { size: "md" },
  );
  const input = body.querySelector<HTMLInputElement>("input")!;
  input.select();
  body.querySelector('[data-act="cancel"]')!.addEventListener("click", () => closeDialog());
  body.querySelector("form")!.addEventListener("submit", (e) => {
    e.preventDefault();
    const title = input.value.trim();
    const err = body.querySelector<HTMLElement>(".field-error")!;
    if (!title) {
      err.textContent = "Enter a chat title";
      err.hidden = false;
      input.setAttribute("aria-invalid", "true");
      return;
    }
    const submit = body.querySelector<HTMLButtonElement>('button[type="submit"]')!;
    submit.disabled = true;
    void act(async () => {
      try {
        await invoke("rename_chat", { projectId, sessionId, title });
      } finally {
        submit.disabled = false;
      }
      closeDialog();
      const c = app.chats.get(sessionId);
      if (c) c.title = title;
      await loadChats(projectId);
    });
  });
}

export async function deleteChat(projectId: string, sessionId: string): Promise<void> {
  const s = chatSummary(sessionId);
  const title = s?.c.title ?? "New chat";
  if (app.chats.get(sessionId)?.busy) {
    await confirmDialog({
      title: `“${title}” is still working`,
      body: html`<p>Open the chat and stop the reply first. Deleting it now would leave the running turn writing back into a chat you asked to remove.</p>`,
      confirm: "OK",
      cancel: "",
      stacked: true,
    });
    return;
  }
  const ok = await confirmDialog({
    title: `Delete “${title}”?`,
    body: html`<p>This permanently deletes the chat history from Quenmoor. Project files and shared memory will stay untouched.</p><p class="warning">This action can’t be undone.</p>`,
    confirm: "Delete chat",
    busy: "Deleting…",
    run: () => invoke("delete_chat", { projectId, sessionId }),
    danger: true,
    stacked: true,
  });
  if (!ok) return;
  await act(async () => {
    const e = findProject(projectId);
    if (e?.chats) e.chats = e.chats.filter((c) => c.id !== sessionId);
    app.archivedChats = app.archivedChats.filter((id) => id !== sessionId);
    storeArchived();
    app.drafts.delete(sessionId);
    const wasCurrent = app.current?.sessionId === sessionId;
    app.chats.delete(sessionId);
    if (wasCurrent && app.currentProjectId) showChat(newChat(app.currentProjectId));
    drawSidebar();
  });
}

// Opens the unavailable projects of these roots again (those not already
// opening), all at once: the first that opens and is not archived becomes
// current, and one toast names what is still unavailable.
export async function retryUnavailable(roots: string[]): Promise<void> {
  const entries = app.entries.filter((e): e is UnopenedEntry => e.kind === "unopened" && roots.includes(e.root) && !e.opening);
  if (!entries.length) return;
  for (const e of entries) e.opening = true;
  drawSidebar();
  const opened = await Promise.all(
    entries.map(async (entry) => {
      try {
        return putProject(readProject(await invoke("open_project", { path: entry.root })), entry).project;
      } catch (e) {
        entry.error = String((e as Error)?.message ?? e);
        return null;
      } finally {
        entry.opening = false;
      }
    }),
  );
  const projects = opened.filter((p): p is ProjectView => p !== null);
  if (projects.length) storeLists();
  const first = projects.find((p) => !app.archivedProjects.has(p.id));
  if (first && app.currentProjectId !== first.id) selectProject(first.id);
  const still = entries.filter((e, i) => opened[i] === null);
  if (still.length === 1) showToast(`${still[0].title} is still unavailable. ${unavailableReason(still[0].error ?? "")}`);
  else if (still.length > 1) showToast(`${still.length} projects are still unavailable. Reconnect their folders and try again.`);
  drawSidebar();
  await Promise.all(projects.map((p) => loadChats(p.id)));
}

// The roots the unavailable notice's Try again retries: every unavailable
// project that is not archived.
export function unavailableRoots(): string[] {
  return app.entries.filter((e): e is UnopenedEntry => e.kind === "unopened" && !(e.id && app.archivedProjects.has(e.id))).map((e) => e.root);
}

// Create a project --------------------------------------------------------

export function createProjectDialog(): void {
  const folders: { path: string; writable: boolean }[] = [];
  const body = showDialog(
    html`<h2>Create a project</h2><form class="form" novalidate>
      <label class="field"><span class="field-label">Project title</span><input name="title" maxlength="100" placeholder="e.g. Smith Pty Ltd" required autofocus /></label>
      <p class="field-error" hidden></p>
      <p class="help">Quenmoor makes the project its own folder in Quenmoor in your home folder.</p>
      <div class="folders-head"><span class="field-label">Folders</span> <span class="optional">Optional</span> <button type="button" class="button small" data-act="add">Add folder</button></div>
      <div class="folder-rows"></div>
      <div class="dialog-actions"><button type="button" class="button" data-act="open">Open a project folder…</button><button type="submit" class="button primary">Create project</button></div></form>`,
    { size: "md" },
  );
  const rows = body.querySelector<HTMLElement>(".folder-rows")!;
  const drawRows = () => {
    rows.innerHTML = folders.length
      ? html`${folders.map((f, i) => html`<div class="folder-row"><div><strong>${baseName(f.path)}</strong><span class="path">${f.path}</span></div>
          <select data-i="${i}" aria-label="Access"><option value="ro" ${f.writable ? "" : raw("selected")}>Read only</option><option value="rw" ${f.writable ? raw("selected") : ""}>Read &amp; write</option></select>
          <button type="button" class="icon-button" data-remove="${i}" aria-label="Don’t add ${baseName(f.path)}">${raw(icon("close"))}</button></div>`)}`.text
      : html`<p class="help">Add folders Quenmoor may use, like a client’s files on a shared drive. Read only unless you choose otherwise.</p>`.text;
  };
  drawRows();
  rows.addEventListener("change", (e) => {
    const s = e.target as HTMLSelectElement;
    folders[Number(s.dataset.i)].writable = s.value === "rw";
  });
  rows.addEventListener("click", (e) => {
    const r = (e.target as HTMLElement).closest<HTMLElement>("[data-remove]");
    if (r) {
      folders.splice(Number(r.dataset.remove), 1);
      drawRows();
    }
  });
  body.querySelector('[data-act="add"]')!.addEventListener("click", () =>
    void act(async () => {
      const path = await pickFolder("Add a folder to the new project");
      if (path && !folders.some((f) => f.path === path)) folders.push({ path, writable: false });
      drawRows();
    }),
  );
  body.querySelector('[data-act="open"]')!.addEventListener("click", () => {
    closeDialog();
    openProjectFolder();
  });
  body.querySelector("form")!.addEventListener("submit", (e) => {
    e.preventDefault();
    const input = body.querySelector<HTMLInputElement>('input[name="title"]')!;
    const title = input.value.trim();
    if (!title) {
      const err = body.querySelector<HTMLElement>(".field-error")!;
      err.textContent = "Enter a project title";
      err.hidden = false;
      input.setAttribute("aria-invalid", "true");
      input.focus();
      return;
    }
    closeDialog();
    void act(async () => {
      let p = readProject(await invoke("create_project", { title }));
      putProject(p);
      storeLists();
      selectProject(p.id);
      for (const f of folders) {
        p = readProject(await invoke("add_project_folder", { root: p.root, projectId: p.id, path: f.path, writable: f.writable }));
        putProject(p);
      }
      hooks.redrawHeader();
      await loadChats(p.id);
    });
  });
}

export async function pickFolder(title: string): Promise<string | null> {
  const v = await invoke<unknown>("plugin:dialog|open", { directory: true, multiple: false, title });
  return typeof v === "string" ? v : null;
}

// Opens a folder as a project; when locating an unavailable project, the
// opened one takes its place if it is still listed and is the same project
// (or one that never had an id), else it is added as new.
export function openProjectFolder(locating?: Entry): void {
  void act(async () => {
    const path = await pickFolder(locating?.kind === "unopened" ? `Locate ${locating.title}` : "Open a project folder");
    if (!path) return;
    let p: ProjectView;
    try {
      p = readProject(await invoke("open_project", { path }));
    } catch (e) {
      showToast(`Something went wrong: ${unavailableReason(String((e as Error)?.message ?? e))}`);
      return;
    }
    const replaced = locating?.kind === "unopened" && app.entries.includes(locating) && (!locating.id || locating.id === p.id) ? locating : undefined;
    putProject(p, replaced);
    storeLists();
    if (app.archivedProjects.has(p.id)) {
      app.archivedProjects.delete(p.id);
      storeArchived();
    }
    selectProject(p.id);
    await loadChats(p.id);
  });
}

export function projectMenu(anchor: HTMLElement): void {
  const p = currentProject();
  if (!p) return;
  openMenu(
    [
      { text: "New chat", icon: "compose", run: () => newChatIn(p.id) },
      { text: "Project settings", icon: "settings", run: () => hooks.openSettings("project:" + p.id) },
      { text: "Add folder", icon: "folder", run: () => hooks.addFolder(p.id) },
      "separator",
      {
        text: "Archive",
        icon: "archive",
        run: () => {
          app.archivedProjects.add(p.id);
          storeArchived();
          const next = activeProjects()[0];
          if (next) selectProject(next.project.id);
          else showNoProject();
          drawSidebar();
        },
      },
      { text: "Delete", icon: "trash", danger: true, run: () => void deleteProject(p) },
    ],
    { anchor, align: "left" },
    { label: `Project actions for ${p.title}` },
  );
}

export async function deleteProject(p: ProjectView): Promise<void> {
  const ok = await confirmDialog({
    title: `Delete ${p.title}?`,
    body: html`<p>This moves the project’s folder, ${p.root}, with its memory and the files Quenmoor made, to the Trash. ${p.folders.length ? "The folders you added aren’t touched." : ""}</p>`,
    confirm: "Move to Trash",
    danger: true,
    stacked: true,
  });
  if (!ok) return;
  await act(async () => {
    await invoke("delete_project", { root: p.root, projectId: p.id });
    const chatIds = new Set((findProject(p.id)?.chats ?? []).map((c) => c.id));
    app.entries = app.entries.filter((e) => !(e.kind === "opened" && e.project.id === p.id));
    app.archivedProjects.delete(p.id);
    app.archivedChats = app.archivedChats.filter((id) => !chatIds.has(id));
    storeLists();
    storeArchived();
    if (app.currentProjectId === p.id) {
      const next = activeProjects()[0];
      if (next) selectProject(next.project.id);
      else showNoProject();
    }
    drawSidebar();
  });
}

// The menu of an unavailable project's card.
function unavailableMenu(root: string, anchor: HTMLElement): void {
  const entry = app.entries.find((e) => e.kind === "unopened" && e.root === root);
  if (!entry || entry.kind !== "unopened") return;
  openMenu(
    [
      { text: "Retry", icon: "refresh", enabled: !entry.opening, run: () => void act(() => retryUnavailable([root])) },
      { text: "Locate…", icon: "folder", enabled: !entry.opening, run: () => openProjectFolder(entry) },
      "separator",
      { text: "Delete", icon: "trash", danger: true, run: () => void removeUnavailable(root) },
    ],
    { anchor, align: "right" },
    { label: `Project actions for ${entry.title}` },
  );
}

// Takes a project whose folder can't be opened off the list; nothing on disk
// changes. A failed write of the list puts it back where it was.
export async function removeUnavailable(root: string): Promise<void> {
  const entry = app.entries.find((e) => e.kind === "unopened" && e.root === root);
  if (!entry || entry.kind !== "unopened") return;
  const ok = await confirmDialog({
    title: `Remove ${entry.title}?`,
    body: html`<p>Quenmoor can’t open ${displayPath(entry.root)} right now. This removes the project from the list. Nothing on disk changes, and it comes back if its folder is in Quenmoor again or you open it with Open a project folder.</p>`,
    confirm: "Delete from Quenmoor",
    danger: true,
    stacked: true,
  });
  const at = app.entries.indexOf(entry);
  if (!ok || at < 0) return;
  app.entries.splice(at, 1);
  const wasArchived = !!entry.id && app.archivedProjects.delete(entry.id);
  const putBack = () => {
    if (app.entries.includes(entry)) return;
    app.entries.splice(Math.min(at, app.entries.length), 0, entry);
    if (wasArchived) app.archivedProjects.add(entry.id!);
    drawSidebar();
  };
  const paths = () => JSON.stringify(app.entries.map((e) => (e.kind === "opened" ? e.project.root : e.root)));
  void app.state.write(PATHS, paths, putBack).catch(() => {});
  if (wasArchived) void app.state.write(ARCH_P, () => JSON.stringify([...app.archivedProjects])).catch(() => {});
  drawSidebar();
}

// Restore from the archive: the project is active again and, when its
// folder is open, the current one.
export function restoreProject(projectId: string): void {
  app.archivedProjects.delete(projectId);
  void app.state.write(ARCH_P, () => JSON.stringify([...app.archivedProjects])).catch(() => {});
  if (findProject(projectId)) selectProject(projectId);
  drawSidebar();
}
