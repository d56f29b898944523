// The project list and the sidebar's one list of chats: loading the
// projects and their chats, the current project, and drawing the list.
import { type Entry, type OpenedEntry, type UnopenedEntry, activeProjects, app, currentProject, findProject, hooks, openedProjects, putProject } from "../app/app";
import { invoke, reportFailure } from "../app/core";
import { readChats, readProject, type ChatSummary, type ProjectView } from "../app/model";
import { navigation, offer } from "../app/navigation";
import { html, raw, type SafeHtml } from "../lib/html";
import { icon } from "../lib/icons";
import { baseName, cut, displayPath, duration, homeRelativePath, relativeTime, settingsDamaged, unavailableReason } from "../lib/text";
import { readListMigrating } from "../state/kv";
import { OPEN_CHAT_KEY, openChatText } from "../state/drafts";
import { badge } from "../ui/badge";
import { setPanelsAvailable } from "../ui/panel";
import { focusPrompt } from "../ui/shell";
import { showToast } from "../ui/toast";

export const PATHS = "quenmoor.project-paths";
const KNOWN = "quenmoor.known-projects";
export const ARCH_P = "tolvane.archived-project-ids";
const ARCH_C = "tolvane.archived-chat-ids";

export function storeLists(): void {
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

export function storeArchived(): void {
  void app.state.write(ARCH_P, () => JSON.stringify([...app.archivedProjects])).catch(() => {});
  void app.state.write(ARCH_C, () => JSON.stringify(app.archivedChats)).catch(() => {});
}

// The chats whose damage the user was told of, so that each is told once.
const toldDamaged = new Set<string>();

export async function loadChats(projectId: string): Promise<void> {
  const entry = findProject(projectId);
  if (!entry) return;
  const counter = ++entry.loadCounter;
  let chats: ChatSummary[];
  try {
    chats = readChats(await invoke("sessions", { projectId }));
  } catch (e) {
    // A list that did not load is said in the list itself, never drawn as
    // a project without chats.
    if (counter === entry.loadCounter) {
      entry.chatsError = String((e as Error)?.message ?? e);
      hooks.redrawSidebar();
    }
    throw e;
  }
  if (counter !== entry.loadCounter) return;
  entry.chatsError = null;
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
  tellDamaged(chats.filter((c) => c.damaged && !toldDamaged.has(c.id)));
}

function tellDamaged(chats: ChatSummary[]): void {
  if (!chats.length) return;
  for (const c of chats) toldDamaged.add(c.id);
  showToast(
    chats.length === 1
      ? `Part of “${chats[0].title}” can’t be read: the file that holds your chats is damaged there. Everything that can be read still opens, and your other chats aren’t affected.`
      : `Parts of ${chats.length} chats can’t be read: the file that holds your chats is damaged there. Everything that can be read still opens, and your other chats aren’t affected.`,
  );
}

// A project that can't open because its settings file is damaged still
// lists its chats, read from the store by the id the page knew it by; a
// failed read lists none and says nothing more than its card does.
async function loadDamagedChats(entry: UnopenedEntry): Promise<void> {
  if (!entry.id || !settingsDamaged(entry.error)) {
    entry.chats = null;
    return;
  }
  try {
    entry.chats = readChats(await invoke("sessions", { projectId: entry.id }));
  } catch {
    entry.chats = null;
  }
}

// The projects whose chats the list shows: the active ones, and those kept
// from opening only by a damaged settings file.
function listedChatSources(): { id: string; look: Parameters<typeof badge>[0]; title: string; chats: NonNullable<OpenedEntry["chats"]> }[] {
  const out: ReturnType<typeof listedChatSources> = activeProjects().map((e) => ({ id: e.project.id, look: e.project, title: e.project.title, chats: e.chats ?? [] }));
  for (const e of app.entries) {
    if (e.kind !== "unopened" || !e.id || !e.chats || app.archivedProjects.has(e.id)) continue;
    out.push({ id: e.id, look: { id: e.id, title: e.title, icon: null, color: e.look.color }, title: e.title, chats: e.chats });
  }
  return out;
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
      await loadDamagedChats(entry);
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
  navigation.startChat(projectId);
  hooks.redrawHeader();
  hooks.redrawPanel();
  hooks.reloadSkills();
  document.getElementById("composer")!.hidden = false;
  focusPrompt();
}

export function newChatIn(projectId: string): void {
  if (app.currentProjectId === projectId) {
    navigation.startChat(projectId);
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
      <p>${one && settingsDamaged((one as UnopenedEntry).error)
        ? (one as UnopenedEntry).error
        : one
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
  focusWelcomeAction();
}

// The welcome screen's main action takes the keyboard when it is drawn (and
// when the page has finished starting, as a hidden one cannot), unless the
// user is already somewhere else (typing a search, in a dialog).
export function focusWelcomeAction(): void {
  const m = document.getElementById("messages");
  const main = m?.querySelector<HTMLElement>(".welcome.first-run .welcome-actions .button.primary");
  const at = document.activeElement;
  if (main && (!at || at === document.body || m!.contains(at))) main.focus();
}

export function drawHeader(): void {
  const p = currentProject();
  const btn = document.getElementById("projectMenuBtn") as HTMLButtonElement;
  const name = document.getElementById("projectName")!;
  const path = document.getElementById("projectPath")!;
  const b = document.getElementById("projectBadge")!;
  btn.disabled = !p;
  // The panels show a project's files, memory, skills, tasks and browser:
  // without one they have nothing to show.
  setPanelsAvailable(!!p);
  if (p) {
    name.textContent = p.title;
    path.textContent = homeRelativePath(p.root);
    path.title = displayPath(p.root);
    b.outerHTML = badge(p).text.replace('class="badge', 'id="projectBadge" class="badge');
  } else {
    b.innerHTML = "";
    path.removeAttribute("title");
    if (!app.entries.length) {
      name.textContent = "Quenmoor";
      path.textContent = "Create a project to get started";
    } else {
      name.textContent = "No project selected";
      path.textContent = app.entries.some((e) => e.kind === "unopened") ? "Project folders can’t be opened right now" : "Restore a project from the archive, or create a new one";
    }
  }
}

const DAMAGED_TIP = "Part of this chat can’t be read: the file that holds your chats is damaged there.";

function chatRecency(c: { id: string; last_active: string | null; started_at: string }): number {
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
      <div class="row-text"><span class="row-title">${e.title}</span><span class="row-meta" title="${homeRelativePath(e.root)} — ${e.error ? unavailableReason(e.error) : ""}">${e.opening ? "Opening…" : "Unavailable"}</span></div>
      <button type="button" class="button small" data-act="retry" ${e.opening ? raw("disabled") : ""}>Retry</button>
      <button type="button" class="icon-button" data-act="card-menu" aria-haspopup="menu" aria-expanded="false" aria-label="Project actions for ${e.title}" data-tip="More">${raw(icon("more"))}</button></div>`);
  }
  const failed = activeProjects().filter((e) => e.chatsError);
  for (const e of failed) {
    rows.push(html`<div class="project-card chats-failed" data-project="${e.project.id}">
      ${badge(e.project)}
      <div class="row-text"><span class="row-title">${e.project.title}</span><span class="row-meta" role="status">Quenmoor couldn’t read this project’s chats: ${cut(e.chatsError ?? "", 200)}</span></div>
      <button type="button" class="button small" data-act="reload-chats">Retry</button></div>`);
  }
  const chats: { entry: ReturnType<typeof listedChatSources>[number]; c: NonNullable<OpenedEntry["chats"]>[number]; at: number }[] = [];
  for (const entry of listedChatSources())
    for (const c of entry.chats) if (!app.archivedChats.includes(c.id)) chats.push({ entry, c, at: chatRecency(c) });
  chats.sort((a, b) => b.at - a.at);
  const now = new Date();
  for (const { entry, c } of chats) {
    const state = app.chats.get(c.id);
    const current = app.current?.sessionId === c.id;
    const status = state?.busy
      ? html`<span class="row-status working"><span class="spinner" aria-hidden="true"></span>Working ${duration(Date.now() - (state.runStartedAt ?? Date.now()))}</span>`
      : state?.finishedUnseen
        ? html`<span class="row-status done">${raw(icon("check"))}Done</span>`
        : c.damaged
          ? html`<span class="row-status damaged" title="${DAMAGED_TIP}">${raw(icon("alert"))}Damaged</span>`
          : html`<span class="row-time" data-time="${c.last_active ?? c.started_at}">${relativeTime(c.last_active ?? c.started_at, now)}</span>`;
    // The row's name is its title, then the project and state: the head that
    // shows those above the title is left out of it and said after, so the
    // name starts with the words the row shows.
    const after = `, in ${entry.title}${state?.busy ? ", working" : state?.finishedUnseen ? ", reply ready" : c.damaged ? ", partly damaged" : ""}`;
    rows.push(html`<div class="chat-row${current ? " current" : ""}" data-project="${entry.id}" data-session="${c.id}">
      <button type="button" class="chat-open" ${current ? raw('aria-current="true"') : ""}>
        <span class="row-head" aria-hidden="true">${badge(entry.look, "small")}<span class="row-project">${entry.title}</span>${status}</span>
        <span class="row-title">${c.title}</span><span class="sr-only">${after}</span>
      </button>
      <button type="button" class="icon-button row-archive" aria-label="Archive ${c.title}" data-tip="Archive">${raw(icon("archive"))}</button></div>`);
  }
  if (!chats.length) {
    if (!app.entries.length) rows.push(html`<p class="empty-note">No projects yet — create one to get started.</p>`);
    else if (failed.length) {
      // Said by the cards above: a list that did not load is not an empty one.
    } else if (activeProjects().length) rows.push(html`<p class="empty-note">No chats yet. Start one with New chat.</p>`);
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

export async function openChatFromList(projectId: string, sessionId: string): Promise<void> {
  if (app.currentProjectId !== projectId) {
    app.currentProjectId = projectId;
    hooks.redrawHeader();
    document.getElementById("composer")!.hidden = false;
  }
  await navigation.openChat(projectId, sessionId);
  void app.state.writeCoalesced(OPEN_CHAT_KEY, () => openChatText(app.current)).catch(() => {});
}

export function archiveChat(sessionId: string): void {
  if (!app.archivedChats.includes(sessionId)) app.archivedChats.push(sessionId);
  storeArchived();
  if (app.current?.sessionId === sessionId && app.currentProjectId) navigation.startChat(app.currentProjectId);
  drawSidebar();
}

export function chatSummary(sessionId: string) {
  for (const e of openedProjects()) {
    const c = e.chats?.find((x) => x.id === sessionId);
    if (c) return { e, c };
  }
  return null;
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
        await loadDamagedChats(entry);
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

// Restore from the archive: the project is active again and, when its
// folder is open, the current one.
export function restoreProject(projectId: string): void {
  app.archivedProjects.delete(projectId);
  void app.state.write(ARCH_P, () => JSON.stringify([...app.archivedProjects])).catch(() => {});
  if (findProject(projectId)) selectProject(projectId);
  drawSidebar();
}

offer({ restoreProject, retryUnavailable });
