// The Settings window.
import { ACCOUNTS_OFF_NOTE, app, findProject, openedProjects } from "../app/app";
import { act, invoke, reportFailure } from "../app/core";
import { html, raw, type SafeHtml } from "../lib/html";
import { icon, type IconName } from "../lib/icons";
import { navigation } from "../app/navigation";
import { failureText, homeRelativePath, plural, storageText, unavailableReason } from "../lib/text";
import { closeDialog, dialogSignal, isOpen, showDialog } from "../ui/dialog";
import { type ArchiveFilter, archiveCounts, archiveLists, archiveRows, startDate } from "./archive";
import { accountSectionClosed, renderAccount } from "./account";
import { updates } from "../app/updates";
import { bindUpdates, updatesMarkup, whatsNewMarkup } from "./about";
import { renderConnections } from "./connections/section";
import { applyTheme, currentTheme, readTheme, type Theme } from "./theme";

interface Section {
  id: string;
  label: string;
  icon: IconName;
}

const ACCOUNT: Section = { id: "account", label: "Account", icon: "user" };

// Account first, in a build with accounts.
const OTHER_SECTIONS: Section[] = [
  { id: "connections", label: "Connections", icon: "globe" },
  { id: "security", label: "Approvals & security", icon: "shield" },
  { id: "appearance", label: "Appearance", icon: "sun" },
  { id: "notifications", label: "Notifications", icon: "bell" },
  { id: "archive", label: "Archive", icon: "archive" },
  { id: "storage", label: "Trash & history", icon: "trash" },
  { id: "about", label: "About & updates", icon: "info" },
];

function sections(): Section[] {
  return app.accountsEnabled ? [ACCOUNT, ...OTHER_SECTIONS] : OTHER_SECTIONS;
}

export const DEMO_NOTE =
  "Replies come from a scripted model on this computer. Nothing leaves it, and the projects and chats you make here are removed when you quit.";

let lastSection: string | null = null;
let openAt: string | null = null;

function panel(): HTMLElement | null {
  return document.querySelector<HTMLElement>("#modal .settings-panel");
}

// The panel stays while sections come and go: what a section binds to it
// ends when the panel is filled again.
let panelDrawing = new AbortController();

function fill(p: HTMLElement, markup: SafeHtml): AbortSignal {
  panelDrawing.abort();
  panelDrawing = new AbortController();
  p.innerHTML = markup.text;
  return panelDrawing.signal;
}

export function settingsOpen(): boolean {
  return isOpen("modal") && !!panel();
}

export function openSettings(section?: string): void {
  if (section?.startsWith("project:")) section = undefined;
  if (settingsOpen() && !section) return;
  const target = section ?? lastSection ?? sections()[0].id;
  if (!settingsOpen()) {
    const body = showDialog(
      html`<div class="settings"><nav class="settings-nav" aria-label="Settings sections"><h2 class="settings-title">Settings</h2>
        ${sections().map((s) => html`<button type="button" class="settings-tab" data-section="${s.id}">${raw(icon(s.icon))}<span>${s.label}</span></button>`)}</nav>
        <div class="settings-main"><header class="settings-head"><h3 id="settingsHeading"></h3></header><div class="settings-panel" tabindex="-1"></div></div></div>`,
      {
        size: "lg",
        label: "Settings",
        onClose: () => {
          openAt = null;
          accountSectionClosed();
        },
      },
    );
    dialogSignal(body).addEventListener("abort", () => panelDrawing.abort(), { once: true });
    const nav = body.querySelector<HTMLElement>(".settings-nav")!;
    nav.addEventListener("click", (e) => {
      const b = (e.target as HTMLElement).closest<HTMLElement>("[data-section]");
      if (b) show(b.dataset.section!);
    });
    nav.addEventListener("keydown", (e) => {
      if (e.key !== "ArrowDown" && e.key !== "ArrowUp") return;
      const tabs = Array.from(nav.querySelectorAll<HTMLElement>("[data-section]"));
      const i = tabs.indexOf(document.activeElement as HTMLElement);
      const next = tabs[(i + (e.key === "ArrowDown" ? 1 : -1) + tabs.length) % tabs.length];
      next.focus();
      e.preventDefault();
    });
  }
  show(target);
}

function show(id: string): void {
  const section = sections().find((s) => s.id === id) ?? sections()[0];
  if (section.id !== "account") accountSectionClosed();
  lastSection = section.id;
  openAt = section.id;
  document.querySelectorAll<HTMLElement>("#modal .settings-tab").forEach((t) => {
    const on = t.dataset.section === section.id;
    t.classList.toggle("current", on);
    if (on) t.setAttribute("aria-current", "page");
    else t.removeAttribute("aria-current");
  });
  document.getElementById("settingsHeading")!.textContent = section.label;
  const p = panel()!;
  fill(p, loadingMarkup());
  p.scrollTop = 0;
  void load(section);
}

function loadingMarkup(): SafeHtml {
  return html`<div class="section-state" role="status"><span class="spinner" aria-hidden="true"></span><span>Loading…</span></div>`;
}

// A section waits for its first answers; one that cannot get them says why
// and offers to ask again, instead of drawing defaults it never read.
async function load(section: Section): Promise<void> {
  try {
    await render(section.id);
  } catch (e) {
    const p = put(section.id, html`<div class="section-state failed"><p class="alert">Quenmoor couldn’t load ${section.label}: ${failureText(e)}</p>
      <button type="button" class="button" data-act="retry-section">Try again</button></div>`);
    p?.querySelector('[data-act="retry-section"]')!.addEventListener("click", () => {
      if (put(section.id, loadingMarkup())) void load(section);
    });
  }
}

function put(id: string, markup: SafeHtml): HTMLElement | null {
  if (openAt !== id) return null;
  const p = panel();
  if (!p) return null;
  fill(p, markup);
  return p;
}

function readSetting(key: string): Promise<string | null> {
  return app.state.read(key);
}

async function render(id: string): Promise<void> {
  if (id === "account") return renderAccount((markup) => put("account", markup));
  if (id === "connections") return renderConnections((markup) => put("connections", markup), { redraw: redrawConnections });
  if (id === "security") return renderSecurity();
  if (id === "appearance") return renderAppearance();
  if (id === "notifications") return renderNotifications();
  if (id === "archive") return renderArchive();
  if (id === "storage") return renderStorage();
  return renderAbout();
}

// After a sign-in, which may take minutes in the browser, the section is
// drawn again where the user left it, or Settings reopens at it.
async function redrawConnections(): Promise<void> {
  if (settingsOpen() && openAt === "connections") return renderConnections((markup) => put("connections", markup), { redraw: redrawConnections });
  openSettings("connections");
}

// New documents pause once the chat has read content the user didn't type
// (a file, a web page, an email): every document made from a project's own
// files pauses, and the setting says so.
export const STANDARD_NEW_DOCUMENTS =
  "New documents are created without a pause until the chat has read something you didn't type, such as a file, a web page or an email; from then on they pause too.";

async function renderSecurity(): Promise<void> {
  const [mode, status, author] = await Promise.all([
    readSetting("settings.approval_mode"),
    invoke<Record<string, unknown>>("security_status").catch(() => null),
    readSetting("settings.docx_author"),
  ]);
  const strict = mode === "strict";
  const named = !!author && author.trim() !== "";
  const cells = status && typeof status === "object"
    ? Object.entries(status).map(([k, v]) => html`<div class="cell"><span class="cell-label">${k === "detail" ? "process confinement" : k.replace(/_/g, " ")}</span><span class="cell-value">${v === true ? "Enforced" : v === false ? "Not applied" : String(v)}</span></div>`)
    : null;
  const where = app.demo
    ? html`<p>${DEMO_NOTE}</p>`
    : app.accountsEnabled
      ? html`<p>Replies come from Claude on AWS Bedrock in Australia, processed in Sydney or Melbourne, through Quenmoor's servers. No prompt or reply is stored there.</p>`
      : html`<p class="warning">${ACCOUNTS_OFF_NOTE}</p>`;
  const p = put("security", html`
    <fieldset class="group"><legend>How Quenmoor asks for approval</legend>
      <label class="choice"><input type="radio" name="mode" value="standard" ${strict ? "" : raw("checked")} /><span><strong>Standard approvals</strong><span>Sending or drafting email, calendar events, organising or saving from your mailbox, new skills, renames, deletions, edits to your Word files, file uploads, a chat's first visit to a website, and anything that would replace a file always pause for your approval. ${STANDARD_NEW_DOCUMENTS}</span></span></label>
      <label class="choice"><input type="radio" name="mode" value="strict" ${strict ? raw("checked") : ""} /><span><strong>Strict approvals</strong><span>Everything above, plus every new Word, PDF or HTML document, dashboard and Python-made workbook pauses for your sign-off before it is written. Applies from the next reply.</span></span></label>
      <p class="note">Identifier redaction and the project-folder boundary are always enforced and cannot be turned off.</p></fieldset>
    <fieldset class="group"><legend>Tracked changes in Word files</legend>
      <label class="choice"><input type="radio" name="author" value="product" ${named ? "" : raw("checked")} /><span><strong>Sign as Quenmoor</strong><span>Word shows "Quenmoor" as the author of each change Quenmoor makes.</span></span></label>
      <label class="choice"><input type="radio" name="author" value="me" ${named ? raw("checked") : ""} /><span><strong>Sign with my name</strong><span>For a redline you send under your own name.</span></span></label>
      <label class="field"><span class="field-label">Your name</span><input id="docxAuthor" maxlength="80" value="${author ?? ""}" /></label></fieldset>
    <section class="group"><h4>Your protection layer</h4>
      ${cells ? html`<div class="cells">${cells}</div>` : html`<p>Quenmoor couldn't read its protection status.</p><button type="button" class="button" data-act="retry-security">Try again</button>`}</section>
    <section class="group"><h4>Where replies are made</h4>${where}</section>
    <section class="group row"><div><h4>Save a recovery key</h4><p>Your chats and project memory are encrypted with a key kept on this computer. Save a recovery key to open them on a new computer, or after this computer's keychain is reset. Without it, nobody can get them back, Quenmoor included.</p></div>
      <button type="button" class="button" data-act="recovery">Save recovery key…</button></section>`);
  if (!p) return;
  p.querySelector('[data-act="retry-security"]')?.addEventListener("click", () => {
    if (put("security", loadingMarkup())) void load(sections().find((s) => s.id === "security")!);
  });
  p.querySelectorAll<HTMLInputElement>('input[name="mode"]').forEach((r) =>
    r.addEventListener("change", () => {
      void app.state
        .write("settings.approval_mode", () => r.value, (stored) => {
          const back = stored === "strict" ? "strict" : "standard";
          p.querySelector<HTMLInputElement>(`input[name="mode"][value="${back}"]`)!.checked = true;
        })
        .catch(() => {});
    }),
  );
  const name = p.querySelector<HTMLInputElement>("#docxAuthor")!;
  const storeAuthor = () => {
    const mine = p.querySelector<HTMLInputElement>('input[name="author"][value="me"]')!.checked;
    void app.state.write("settings.docx_author", () => (mine ? name.value.trim() : "")).catch(() => {});
  };
  p.querySelectorAll<HTMLInputElement>('input[name="author"]').forEach((r) =>
    r.addEventListener("change", () => {
      if (r.value === "me") name.focus();
      storeAuthor();
    }),
  );
  name.addEventListener("change", () => {
    if (name.value.trim()) p.querySelector<HTMLInputElement>('input[name="author"][value="me"]')!.checked = true;
    storeAuthor();
  });
  p.querySelector('[data-act="recovery"]')!.addEventListener("click", recoveryDialog);
}

function recoveryDialog(): void {
  const body = showDialog(
    html`<h2>Save your recovery key</h2>
      <p>Quenmoor will show you a key that opens your chats and project memory. Write it down or keep it in a password manager, away from this computer.</p>
      <p class="warning">Anyone who has this key and a copy of your Quenmoor files can read your chats. Don't email it, send it in a chat, or save it in a project folder.</p>
      <div class="dialog-actions"><button type="button" class="button" data-act="cancel">Cancel</button><button type="button" class="button primary" data-act="show">Show recovery key</button></div>`,
    { size: "sm", stacked: true },
  );
  body.querySelector('[data-act="cancel"]')!.addEventListener("click", (e) => closeDialog(e.currentTarget as Element));
  const showBtn = body.querySelector<HTMLButtonElement>('[data-act="show"]')!;
  showBtn.addEventListener("click", async () => {
    showBtn.disabled = true;
    let key: string;
    try {
      const v = await invoke<unknown>("store_recovery_key");
      if (typeof v !== "string") throw new Error("The recovery key came back in a form Quenmoor can't read.");
      key = v;
    } catch (e) {
      showBtn.disabled = false;
      reportFailure(e);
      return;
    }
    const shown = showDialog(
      html`<h2>Your recovery key</h2><p>Quenmoor shows this key only now. Save it before you close this window.</p>
        <p class="recovery-key" id="recoveryKeyText">${key}</p>
        <p><button type="button" class="button" data-act="copy">${raw(icon("copy"))}Copy</button> <span class="copy-status" role="status"></span></p>
        <label class="check"><input type="checkbox" id="savedKey" /> I've saved my recovery key somewhere safe, away from this computer.</label>
        <div class="dialog-actions"><button type="button" class="button primary" data-act="done" disabled>Done</button></div>`,
      { size: "sm", stacked: true, onClose: () => document.getElementById("recoveryKeyText")?.remove() },
    );
    const done = shown.querySelector<HTMLButtonElement>('[data-act="done"]')!;
    shown.querySelector<HTMLInputElement>("#savedKey")!.addEventListener("change", (e) => (done.disabled = !(e.target as HTMLInputElement).checked));
    shown.querySelector('[data-act="copy"]')!.addEventListener("click", async () => {
      const status = shown.querySelector(".copy-status")!;
      try {
        await navigator.clipboard.writeText(key);
        status.textContent = "Copied. Paste it into your password manager, then copy something else so it isn't left on the clipboard.";
      } catch {
        status.textContent = "Couldn't copy it. Select the key and copy it, or write it down.";
      }
    });
    done.addEventListener("click", (e) => {
      key = "";
      closeDialog(e.currentTarget as Element);
    });
  });
}

async function renderAppearance(): Promise<void> {
  const theme = currentTheme();
  const p = put("appearance", html`<fieldset class="group"><legend>Theme</legend><div class="segmented" role="radiogroup" aria-label="Theme">
    ${(["system", "light", "dark"] as Theme[]).map((t) => html`<button type="button" role="radio" class="segment" data-theme-choice="${t}" aria-checked="${t === theme}" tabindex="${t === theme ? 0 : -1}">${raw(icon(t === "system" ? "monitor" : t === "light" ? "sun" : "moon"))}<span>${t === "system" ? "System" : t === "light" ? "Light" : "Dark"}</span></button>`)}
    </div><p class="note">System follows your computer’s light or dark setting.</p></fieldset>`);
  if (!p) return;
  const group = p.querySelector<HTMLElement>(".segmented")!;
  const choose = (t: Theme) => {
    applyTheme(t);
    group.querySelectorAll<HTMLElement>("[data-theme-choice]").forEach((b) => {
      b.setAttribute("aria-checked", String(b.dataset.themeChoice === t));
      b.tabIndex = b.dataset.themeChoice === t ? 0 : -1;
    });
    void app.state.write("settings.appearance", () => t, (stored) => {
      const back = readTheme(stored);
      applyTheme(back);
      void renderAppearance();
    }).catch(() => {});
  };
  group.addEventListener("click", (e) => {
    const b = (e.target as HTMLElement).closest<HTMLElement>("[data-theme-choice]");
    if (b) choose(b.dataset.themeChoice as Theme);
  });
  group.addEventListener("keydown", (e) => {
    if (!["ArrowLeft", "ArrowRight", "ArrowUp", "ArrowDown"].includes(e.key)) return;
    const all = Array.from(group.querySelectorAll<HTMLElement>("[data-theme-choice]"));
    const i = all.indexOf(document.activeElement as HTMLElement);
    const n = all[(i + (e.key === "ArrowLeft" || e.key === "ArrowUp" ? -1 : 1) + all.length) % all.length];
    n.focus();
    choose(n.dataset.themeChoice as Theme);
    e.preventDefault();
  });
}

async function renderNotifications(): Promise<void> {
  const v = await readSetting("settings.notifications");
  const p = put("notifications", html`<section class="group row"><div><h4 id="notifLabel">Notifications</h4>
    <p>While you’re in another app, Quenmoor tells you when a chat needs your approval, a long reply is ready or fails, or a scheduled task ends. A notification names only the chat or task. If none appear, allow Quenmoor in your desktop's notification settings.</p></div>
    <input type="checkbox" class="switch" role="switch" aria-labelledby="notifLabel" id="notifSwitch" ${v === "off" ? "" : raw("checked")} /></section>`);
  const sw = p?.querySelector<HTMLInputElement>("#notifSwitch");
  sw?.addEventListener("change", () => {
    void app.state.write("settings.notifications", () => (sw.checked ? "on" : "off"), (stored) => (sw.checked = stored !== "off")).catch(() => {});
  });
}

// The archive's filter and search, reset each time the section opens and
// kept while the list redraws under them.
const archiveView: { filter: ArchiveFilter; query: string } = { filter: "all", query: "" };

function archiveListMarkup(): SafeHtml {
  const lists = archiveLists(app.entries, app.archivedProjects, app.archivedChats);
  const rows = archiveRows(lists, archiveView.filter, archiveView.query);
  if (!rows.length)
    return archiveView.query.trim()
      ? html`<div class="empty"><strong>No matching archived items</strong><p>Try a different search.</p></div>`
      : html`<div class="empty"><strong>Nothing archived yet</strong><p>Hover a chat and choose Archive, or right-click it. Projects archive from the menu on their name.</p></div>`;
  const del = (label: string, attrs: SafeHtml) =>
    html`<button type="button" class="icon-button danger" aria-label="Delete ${label}" data-tip="Delete" ${attrs}>${raw(icon("trash"))}</button>`;
  return html`<ul class="archive-list">${rows.map((r) => {
    if (r.kind === "chat") {
      const when = startDate(r.startedAt);
      return html`<li><div class="archive-text"><span class="eyebrow">Chat</span><strong>${r.title}</strong><span class="meta">${r.projectTitle}${when ? ` · ${when}` : ""}</span></div>
        <button type="button" class="button small" data-restore-chat="${r.sessionId}" data-project="${r.projectId}">Restore &amp; open</button>${del(r.title, html`data-delete-chat="${r.sessionId}" data-project="${r.projectId}"`)}</li>`;
    }
    if (r.kind === "project")
      return html`<li><div class="archive-text"><span class="eyebrow">Project</span><strong>${r.title}</strong><span class="meta">${plural(r.chats, "chat")} · ${plural(r.files, "file")}</span></div>
        <button type="button" class="button small" data-restore-project="${r.projectId}">Restore</button>${del(r.title, html`data-delete-project="${r.projectId}"`)}</li>`;
    return html`<li><div class="archive-text"><span class="eyebrow">Project · Unavailable</span><strong>${r.title}</strong><span class="meta" title="${r.error ? unavailableReason(r.error) : ""}">${homeRelativePath(r.root)}</span></div>
      <button type="button" class="button small" data-retry-root="${r.root}" ${r.opening ? raw("disabled") : ""}>${r.opening ? "Opening…" : "Retry"}</button>${del(r.title, html`data-remove-root="${r.root}"`)}</li>`;
  })}</ul>`;
}

function archiveHeadMarkup(): SafeHtml {
  const counts = archiveCounts(archiveLists(app.entries, app.archivedProjects, app.archivedChats));
  const tab = (f: ArchiveFilter, label: string) =>
    html`<button type="button" role="tab" class="tab" data-filter="${f}" aria-selected="${archiveView.filter === f}" tabindex="${archiveView.filter === f ? 0 : -1}">${label} <span class="count">${counts[f]}</span></button>`;
  return html`<p>${counts.all ? `${plural(counts.all, "archived item")}, kept out of your day-to-day workspace.` : "Chats and projects you archive will be kept here."}</p>
    <div class="tabs" role="tablist" aria-label="Show">${tab("all", "All")}${tab("chats", "Chats")}${tab("projects", "Projects")}</div>`;
}

// Rewrites the parts of the open archive whose markup changed (the search
// field stays, with its focus and caret).
export function redrawArchive(): void {
  if (openAt !== "archive") return;
  const p = panel();
  const head = p?.querySelector<HTMLElement>(".archive-head");
  const list = p?.querySelector<HTMLElement>(".archive-items");
  if (!head || !list) return;
  const focusedFilter = (document.activeElement as HTMLElement | null)?.closest<HTMLElement>("[data-filter]")?.dataset.filter;
  const headMarkup = archiveHeadMarkup().text;
  if (head.innerHTML !== headMarkup) {
    head.innerHTML = headMarkup;
    if (focusedFilter) head.querySelector<HTMLElement>(`[data-filter="${focusedFilter}"]`)?.focus();
  }
  const listMarkup = archiveListMarkup().text;
  if (list.innerHTML !== listMarkup) list.innerHTML = listMarkup;
}

async function renderArchive(): Promise<void> {
  archiveView.filter = "all";
  archiveView.query = "";
  const p = put("archive", html`<div class="archive-head"></div>
    <label class="search-field">${raw(icon("search"))}<input type="search" id="archiveSearch" placeholder="Search archive…" aria-label="Search archive" autocomplete="off" spellcheck="false" /></label>
    <div class="archive-items"></div>`);
  if (!p) return;
  const signal = panelDrawing.signal;
  redrawArchive();
  p.querySelector<HTMLInputElement>("#archiveSearch")!.addEventListener("input", (e) => {
    archiveView.query = (e.target as HTMLInputElement).value;
    redrawArchive();
  });
  p.addEventListener("keydown", (e) => {
    const tab = (e.target as HTMLElement).closest<HTMLElement>("[data-filter]");
    if (!tab || e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) return;
    const tabs = Array.from(p.querySelectorAll<HTMLElement>("[data-filter]"));
    const i = tabs.indexOf(tab);
    const next = e.key === "ArrowRight" ? tabs[(i + 1) % tabs.length] : e.key === "ArrowLeft" ? tabs[(i + tabs.length - 1) % tabs.length] : e.key === "Home" ? tabs[0] : e.key === "End" ? tabs[tabs.length - 1] : null;
    if (!next) return;
    e.preventDefault();
    archiveView.filter = next.dataset.filter as ArchiveFilter;
    redrawArchive();
    p.querySelector<HTMLElement>(`[data-filter="${archiveView.filter}"]`)?.focus();
  }, { signal });
  p.addEventListener("click", (e) => {
    const t = e.target as HTMLElement;
    const filter = t.closest<HTMLElement>("[data-filter]");
    if (filter) {
      archiveView.filter = filter.dataset.filter as ArchiveFilter;
      redrawArchive();
      return;
    }
    const chat = t.closest<HTMLElement>("[data-restore-chat]");
    if (chat) {
      app.archivedChats = app.archivedChats.filter((id) => id !== chat.dataset.restoreChat);
      app.archivedProjects.delete(chat.dataset.project!);
      void app.state.write("tolvane.archived-chat-ids", () => JSON.stringify(app.archivedChats)).catch(() => {});
      void app.state.write("tolvane.archived-project-ids", () => JSON.stringify([...app.archivedProjects])).catch(() => {});
      closeDialog();
      void act(() => navigation.openChat(chat.dataset.project!, chat.dataset.restoreChat!));
      return;
    }
    const proj = t.closest<HTMLElement>("[data-restore-project]");
    if (proj) {
      closeDialog();
      navigation.restoreProject(proj.dataset.restoreProject!);
      return;
    }
    const retry = t.closest<HTMLElement>("[data-retry-root]");
    if (retry) return void act(() => navigation.retryUnavailable([retry.dataset.retryRoot!]));
    const delChat = t.closest<HTMLElement>("[data-delete-chat]");
    if (delChat) return void navigation.deleteChat(delChat.dataset.project!, delChat.dataset.deleteChat!);
    const delProject = t.closest<HTMLElement>("[data-delete-project]");
    if (delProject) {
      const e = findProject(delProject.dataset.deleteProject!);
      if (e) void navigation.deleteProject(e.project);
      return;
    }
    const remove = t.closest<HTMLElement>("[data-remove-root]");
    if (remove) void navigation.removeUnavailable(remove.dataset.removeRoot!);
  }, { signal });
}

type Usage = Record<string, Record<string, number | string> | undefined>;

// "Empty" for no files, the size and the count, or the part's own error.
function usageFigure(x: Record<string, number | string> | undefined, what: string): string {
  if (!x) return "";
  if (typeof x.error === "string") return `Couldn’t read this project’s ${what}: ${x.error}`;
  if (!Number(x.files)) return "Empty";
  return `${storageText(Number(x.bytes) || 0)} · ${plural(Number(x.files), "file")}`;
}

function trashFiles(u: Usage | null): number {
  const t = u?.trash;
  return t && typeof t.error !== "string" ? Number(t.files) || 0 : 0;
}

async function renderStorage(): Promise<void> {
  const projects = openedProjects();
  const p = put("storage", html`<p>A file Quenmoor replaces or deletes goes to its project’s trash, in the project’s hidden .quenmoor folder, and a memory change keeps the memory it replaced. Each keeps a version for 90 days, and only the newest 20 versions of each file; older ones are removed automatically.</p>
    ${projects.length ? html`<ul class="storage-list">${projects.map((e) => html`<li data-project="${e.project.id}"><div class="archive-text"><strong>${e.project.title}</strong><span class="meta">Counting…</span></div><button type="button" class="button small" data-act="empty-trash" disabled>Empty trash</button></li>`)}</ul>`
      : html`<div class="empty"><strong>No open projects</strong><p>A project’s trash shows here once its folder is open.</p></div>`}`);
  if (!p) return;
  const usage = new Map<string, Usage>();
  const row = (id: string) => (openAt === "storage" ? panel()?.querySelector<HTMLElement>(`[data-project="${CSS.escape(id)}"]`) : null);
  const show = (id: string, u: Usage | null, failure?: string) => {
    const r = row(id);
    if (!r) return;
    r.querySelector(".meta")!.textContent = failure ?? `Trash: ${usageFigure(u?.trash, "trash")} · Memory history: ${usageFigure(u?.memory_history, "memory history")}`;
    r.querySelector<HTMLButtonElement>('[data-act="empty-trash"]')!.disabled = trashFiles(u) === 0;
  };
  p.addEventListener("click", (ev) => {
    const b = (ev.target as HTMLElement).closest<HTMLButtonElement>('[data-act="empty-trash"]');
    const id = b?.closest<HTMLElement>("[data-project]")?.dataset.project;
    const e = id ? findProject(id) : null;
    if (b && e) emptyTrashDialog(e.project, usage.get(e.project.id) ?? null, b, (u) => {
      usage.set(e.project.id, u);
      show(e.project.id, u);
    });
  }, { signal: panelDrawing.signal });
  await Promise.all(projects.map(async (e) => {
    try {
      const u = ((await invoke<Usage>("project_storage_usage", { root: e.project.root, projectId: e.project.id })) ?? {}) as Usage;
      usage.set(e.project.id, u);
      show(e.project.id, u);
    } catch (err) {
      show(e.project.id, null, `Couldn’t read this project’s trash: ${String((err as Error)?.message ?? err)}`);
    }
  }));
}

function emptyTrashDialog(project: { id: string; root: string; title: string }, u: Usage | null, button: HTMLButtonElement, emptied: (u: Usage) => void): void {
  const figure = u?.trash && typeof u.trash.error !== "string" && Number(u.trash.files) ? usageFigure(u.trash, "trash").toLowerCase() : "everything";
  const body = showDialog(
    html`<h2>Empty the trash for “${project.title}”?</h2>
      <p>This permanently removes ${figure} from the project’s trash. Project files and memory history stay as they are.</p>
      <p class="warning">This action can’t be undone.</p>
      <div class="dialog-actions"><button type="button" class="button" data-act="cancel">Cancel</button><button type="button" class="button danger" data-act="empty">Empty trash</button></div>`,
    { size: "sm", stacked: true },
  );
  const cancel = body.querySelector<HTMLButtonElement>('[data-act="cancel"]')!;
  const ok = body.querySelector<HTMLButtonElement>('[data-act="empty"]')!;
  cancel.addEventListener("click", () => closeDialog(cancel));
  ok.addEventListener("click", async () => {
    ok.disabled = cancel.disabled = true;
    ok.textContent = "Emptying…";
    try {
      const answer = ((await invoke<Usage>("empty_project_trash", { root: project.root, projectId: project.id })) ?? {}) as Usage;
      closeDialog(ok);
      emptied(answer);
    } catch (e) {
      ok.disabled = cancel.disabled = false;
      ok.textContent = "Empty trash";
      reportFailure(e);
    }
    if (button.isConnected && !isOpen("stackedModal")) button.focus();
  });
}

// Where support mail goes: a setting of the build (QM_SUPPORT_ADDRESS).
export const SUPPORT_ADDRESS: string = __QM_SUPPORT_ADDRESS__;

const REPORTS_TEXT =
  "When something in the app fails, Quenmoor sends a count of what failed to its servers in Australia, at most every 15 minutes, linked to your account. It sends error codes and counts, the app version, your operating system, the update channel, the time window and the servers’ request ids. Never message content, file names or error text.";

// The demonstration has no account, and reports go only with one.
export const DEMO_REPORTS_TEXT =
  "Not in the demonstration: it runs without an account, so Quenmoor sends no error reports from it.";

// Reports go linked to the account; a build with accounts off has none to
// send them with, and its switch would change nothing.
export const NO_ACCOUNT_REPORTS_TEXT =
  "Not in this build: Quenmoor accounts are off, so it sends no error reports.";

async function renderAbout(): Promise<void> {
  const [version, autoUpdate] = await Promise.all([invoke<unknown>("core:app|version").catch(() => null), readSetting("settings.auto_update").catch(() => "off")]);
  const p = put("about", html`<div class="about-head"><span class="mark" aria-hidden="true">Q</span><div><strong>Quenmoor</strong><span>${typeof version === "string" ? `Version ${version}` : "Version unknown"}</span></div>${whatsNewMarkup(version)}</div>
    ${app.demo ? html`<p class="note">${DEMO_NOTE}</p>` : ""}
    ${updatesMarkup()}
    <fieldset class="group"><legend>Support</legend>${app.demo || !app.accountsEnabled
      ? html`<section class="row"><div><h4>Send error reports</h4><p>${app.demo ? DEMO_REPORTS_TEXT : NO_ACCOUNT_REPORTS_TEXT}</p></div></section>`
      : html`<section class="row"><div><h4 id="reportsLabel">Send error reports</h4><p>${REPORTS_TEXT}</p></div>
      <input type="checkbox" class="switch" role="switch" aria-labelledby="reportsLabel" id="reportsSwitch" checked disabled /></section>`}</fieldset>
    <fieldset class="group"><legend>Contact support</legend><p>Email <a href="mailto:${SUPPORT_ADDRESS}">${SUPPORT_ADDRESS}</a>. To help us find the problem, copy the diagnostics into your email. They hold no chats, files, names or addresses, and you see all of it first.</p>
      <button type="button" class="button" data-act="copy-diagnostics">Copy diagnostics…</button></fieldset>`);
  if (!p) return;
  bindUpdates(p, autoUpdate, updates, panelDrawing.signal);
  bindReportsSwitch(p);
  const copy = p.querySelector<HTMLButtonElement>('[data-act="copy-diagnostics"]')!;
  copy.addEventListener("click", async () => {
    copy.disabled = true;
    try {
      const text = await invoke<string>("diagnostics_bundle");
      diagnosticsDialog(typeof text === "string" ? text : "");
    } catch (e) {
      reportFailure(e);
    }
    copy.disabled = false;
  });
}

function bindReportsSwitch(p: HTMLElement): void {
  const sw = p.querySelector<HTMLInputElement>("#reportsSwitch");
  if (!sw) return;
  invoke<unknown>("error_reports").then(
    (on) => {
      sw.checked = on !== false;
      sw.disabled = false;
    },
    (e) => reportFailure(e),
  );
  sw.addEventListener("change", async () => {
    const on = sw.checked;
    sw.disabled = true;
    try {
      await invoke("error_reports_set", { on });
    } catch (e) {
      sw.checked = !on;
      reportFailure(e);
    }
    sw.disabled = false;
  });
}

// The clipboard, or the browser's copy command over a hidden text area.
async function copyText(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    const area = document.createElement("textarea");
    area.value = text;
    area.setAttribute("readonly", "");
    area.style.position = "fixed";
    area.style.opacity = "0";
    document.body.appendChild(area);
    area.select();
    let done = false;
    try {
      done = document.execCommand("copy");
    } catch {
      done = false;
    }
    area.remove();
    return done;
  }
}

function diagnosticsDialog(text: string): void {
  const body = showDialog(
    html`<h2>Copy diagnostics</h2>
      <p>This is everything that will be copied. Nothing is sent: paste it into an email to ${SUPPORT_ADDRESS}.</p>
      <pre class="diagnostics-text" tabindex="0">${text}</pre>
      <p class="meta" role="status" data-status></p>
      <div class="dialog-actions"><button type="button" class="button" data-act="close">Close</button><button type="button" class="button primary" data-act="copy">Copy</button></div>`,
    { size: "lg", stacked: true, label: "Copy diagnostics" },
  );
  const status = body.querySelector<HTMLElement>("[data-status]")!;
  const close = body.querySelector<HTMLButtonElement>('[data-act="close"]')!;
  close.addEventListener("click", () => closeDialog(close));
  const copy = body.querySelector<HTMLButtonElement>('[data-act="copy"]')!;
  copy.addEventListener("click", async () => {
    status.textContent = (await copyText(text))
      ? `Copied. Paste it into an email to ${SUPPORT_ADDRESS}.`
      : "Couldn't copy it. Select the text and copy it.";
  });
}
