// The page's start: the shell first, then the store gate, the account gate,
// the drafts, the projects, and the chat that was open last time.
import "./styles/fonts.css";
import "./styles/tokens.css";
import "./styles/app.css";
import { account, bindAccountNotices, listenForAccountState, readAccount } from "./app/account";
import { ACCOUNTS_OFF_NOTE, app, hooks, loadConnectedAccounts } from "./app/app";
import { installBenchHooks } from "./bench_hooks";
import { bindUpdateBanner, releaseNotesAtStart, updates } from "./app/updates";
import { act, invoke, reportFailure } from "./app/core";
import { bindComposer, updateComposer } from "./chat/composer";
import { newChat, restoreDrafts, showChat } from "./chat/chat_view";
import { bindScrolling, openChat } from "./chat/history";
import { linkHost } from "./lib/markdown";
import { html } from "./lib/html";
import { installIconImages } from "./lib/icons";
import { DRAFTS_KEY, OPEN_CHAT_KEY, parseOpenChat } from "./state/drafts";
import { confirmDialog } from "./ui/dialog";
import { showToast } from "./ui/toast";
import { failureText, mailAddress, setHomeFolder } from "./lib/text";
import { closeMenu } from "./ui/menu";
import { renderPanel } from "./ui/panel";
import { shellMarkup } from "./ui/shell";
import { bindFocusWrap } from "./ui/focus_wrap";
import { bindTooltips } from "./ui/tooltip";
import { bindPanel, reloadProject, reloadSkills, restoreWidth } from "./project/panes";
import { addFolderFlow, openProjectSettings } from "./project/project_settings";
// Loaded for what it offers the other views (app/navigation.ts).
import "./browser/browser_view";
import "./project/previews";
import "./review/review";
import { bindTasks } from "./tasks/tasks";
import { listenForTasks, pageReady } from "./tasks/panel_state";
import { openSettings, redrawArchive } from "./settings/settings";
import { applyTheme, followDesktopScheme, readTheme, themeFromLocal } from "./settings/theme";
import { storeGate } from "./start/unlock";
import { signInScreen } from "./start/sign_in";
import { bindSearch, openPicker } from "./sidebar/search";
import { createProjectDialog, openProjectFolder } from "./sidebar/project_dialogs";
import { bindSidebar, projectMenu } from "./sidebar/project_menus";
import { drawHeader, drawSidebar, focusWelcomeAction, loadChats, loadProjects, newChatIn, retryUnavailable, selectProject, unavailableRoots } from "./sidebar/projects";

function wireHooks(): void {
  hooks.redrawSidebar = drawSidebar;
  hooks.sidebarDrawn = redrawArchive;
  hooks.redrawHeader = drawHeader;
  hooks.redrawPanel = renderPanel;
  hooks.newChatIn = newChatIn;
  hooks.reloadChats = loadChats;
  hooks.reloadProject = reloadProject;
  hooks.reloadSkills = () => void reloadSkills().catch(reportFailure);
  hooks.openSettings = (section?: string) => {
    if (section?.startsWith("project:")) openProjectSettings(section.slice(8));
    else openSettings(section);
  };
  hooks.createProject = createProjectDialog;
  hooks.openProjectFolder = openProjectFolder;
  hooks.updateComposer = updateComposer;
  hooks.addFolder = (projectId: string) => {
    const e = app.entries.find((x) => x.kind === "opened" && x.project.id === projectId);
    if (e && e.kind === "opened") void addFolderFlow(e.project);
  };
}

function bindShortcuts(): void {
  document.addEventListener("keydown", (e) => {
    if (!e.ctrlKey || e.altKey || e.metaKey || e.shiftKey) return;
    if (document.getElementById("unlock")) return;
    const key = e.key.toLowerCase();
    if (key === "n") {
      e.preventDefault();
      openPicker(document.getElementById("newChat")!);
    } else if (key === "k") {
      e.preventDefault();
      const f = document.getElementById("sideSearch") as HTMLInputElement;
      f.focus();
      f.select();
    } else if (key === ",") {
      e.preventDefault();
      openSettings();
    }
  });
}

function sourceHosts(container: Element): Set<string> {
  const hosts = new Set<string>();
  container.querySelectorAll<HTMLElement>(".source-chip[data-web]").forEach((c) => {
    const h = linkHost(c.dataset.source ?? "");
    if (h) hosts.add(h);
  });
  return hosts;
}

async function openLink(href: string, container: Element): Promise<void> {
  let url: URL;
  try {
    url = new URL(href);
  } catch {
    return;
  }
  if (!["http:", "https:", "mailto:"].includes(url.protocol)) return;
  if (url.protocol !== "mailto:" && sourceHosts(container).has(url.hostname.toLowerCase())) {
    await invoke("plugin:opener|open_url", { url: href });
    return;
  }
  const host = url.hostname;
  const at = href.indexOf(host);
  const address = at >= 0 ? html`${href.slice(0, at)}<strong>${host}</strong>${href.slice(at + host.length)}` : html`${href}`;
  const ok = await confirmDialog({
    title: "Open this link?",
    body: html`<p>${url.protocol === "mailto:" ? `It starts an email to ${mailAddress(url.pathname)}.` : `It goes to ${host}, a site this chat didn’t read.`} Quenmoor wrote this link from what it read, and anything in the address goes to that site when you open it.</p><p class="address">${address}</p>`,
    confirm: "Open",
  });
  if (ok) await invoke("plugin:opener|open_url", { url: href });
}

function bindMessages(): void {
  const m = document.getElementById("messages")!;
  const copied = (b: HTMLElement) => {
    const before = b.innerHTML;
    b.classList.add("copied");
    b.setAttribute("data-state", "Copied");
    if (b.classList.contains("copy-code")) b.textContent = "Copied";
    setTimeout(() => {
      b.classList.remove("copied");
      b.removeAttribute("data-state");
      b.innerHTML = before;
    }, 1500);
  };
  const onLink = (e: MouseEvent) => {
    const t = e.target as HTMLElement;
    const a = t.closest<HTMLAnchorElement>(".markdown a[href]");
    const chip = t.closest<HTMLElement>(".source-chip");
    if (a) {
      e.preventDefault();
      void act(() => openLink(a.getAttribute("href")!, m));
    } else if (chip?.dataset.web) {
      e.preventDefault();
      void act(() => invoke("plugin:opener|open_url", { url: chip.dataset.source }));
    }
  };
  m.addEventListener("click", (e) => {
    const t = e.target as HTMLElement;
    onLink(e);
    const copyMsg = t.closest<HTMLElement>(".copy-message");
    if (copyMsg) {
      const text = copyMsg.closest<HTMLElement>(".message")?.dataset.raw ?? "";
      void act(async () => {
        await navigator.clipboard.writeText(text);
        copied(copyMsg);
      });
    }
    const copyCode = t.closest<HTMLElement>(".copy-code");
    if (copyCode) {
      const code = copyCode.parentElement?.querySelector("pre")?.textContent ?? "";
      void act(async () => {
        await navigator.clipboard.writeText(code);
        copied(copyCode);
      });
    }
    const suggestion = t.closest<HTMLElement>(".suggestion");
    if (suggestion) {
      if (!app.currentProjectId) return createProjectDialog();
      const prompt = document.getElementById("prompt") as HTMLTextAreaElement;
      prompt.value = suggestion.dataset.prompt ?? "";
      prompt.dispatchEvent(new Event("input"));
      prompt.focus();
    }
    const actBtn = t.closest<HTMLElement>("[data-act]")?.dataset.act;
    if (actBtn === "create") createProjectDialog();
    else if (actBtn === "open-folder") openProjectFolder();
    else if (actBtn === "archive") openSettings("archive");
    else if (actBtn === "retry-all") void act(() => retryUnavailable(unavailableRoots()));
    else if (actBtn === "add-folder") {
      const p = app.entries.find((x) => x.kind === "opened" && x.project.id === app.currentProjectId);
      if (p && p.kind === "opened") void addFolderFlow(p.project);
    }
  });
  m.addEventListener("auxclick", (e) => {
    if (e.button === 1) onLink(e);
  });
}

function bindShell(): void {
  document.getElementById("newProject")!.addEventListener("click", createProjectDialog);
  document.getElementById("newChat")!.addEventListener("click", (e) => openPicker(e.currentTarget as HTMLElement));
  document.getElementById("settingsBtn")!.addEventListener("click", () => openSettings());
  const menuBtn = document.getElementById("projectMenuBtn")!;
  menuBtn.addEventListener("click", () => projectMenu(menuBtn));
  menuBtn.addEventListener("keydown", (e) => {
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      projectMenu(menuBtn);
    }
  });
  window.addEventListener("unhandledrejection", (e) => reportFailure(e.reason));
  window.addEventListener("error", (e) => reportFailure(e.error ?? e.message));
  document.addEventListener("keydown", (e) => {
    if (e.key === "Escape") closeMenu();
  });
  // Relative times refresh every minute; busy chats count their seconds.
  setInterval(drawSidebar, 60000);
  setInterval(() => {
    if ([...app.chats.values()].some((c) => c.busy)) drawSidebar();
  }, 1000);
}

// The framework's number for the home folder.
const HOME_DIRECTORY = 21;

// The home folder, so a project's folder shows as "~/..." in the header.
async function readHomeFolder(): Promise<void> {
  setHomeFolder(await invoke<unknown>("core:path|resolve_directory", { directory: HOME_DIRECTORY }).catch(() => null));
  hooks.redrawHeader();
}

// Whether the build can chat is known once both the identifier and the
// account session have answered.
let demonstrationKnown: Promise<void> = Promise.resolve();

// Said once, where the user types, in a build that has no model to reach.
function showNoChatNote(): void {
  const note = document.getElementById("noChatNote");
  if (!note) return;
  note.textContent = ACCOUNTS_OFF_NOTE;
  note.hidden = app.demo;
}

async function detectDemonstration(): Promise<void> {
  const id = await invoke<unknown>("core:app|identifier").catch(() => null);
  // The core has answered: the bridge works (the test harness waits for this).
  document.body.dataset.bridge = "ready";
  app.demo = typeof id === "string" && id.endsWith(".demonstration");
  document.getElementById("demoBadge")!.hidden = !app.demo;
}

// Whether this build has accounts and who is signed in; signed out, the
// sign-in screen stays up until a sign-in succeeds.
async function accountGate(): Promise<void> {
  let session: { enabled: boolean; signed_in: boolean; sub: string | null } | "failed";
  try {
    const v = await invoke<unknown>("account_session");
    const s = v && typeof v === "object" ? (v as Record<string, unknown>) : null;
    if (!s || typeof s.enabled !== "boolean" || typeof s.signed_in !== "boolean") throw new Error("account_session sent a reply that isn't a session");
    session = { enabled: s.enabled, signed_in: s.signed_in, sub: typeof s.sub === "string" ? s.sub : null };
  } catch {
    session = "failed";
  }
  app.accountsEnabled = session === "failed" || session.enabled;
  if (!app.accountsEnabled) {
    void demonstrationKnown.then(showNoChatNote);
    return;
  }
  listenForAccountState();
  bindAccountNotices();
  if (session !== "failed" && session.signed_in) {
    account.signedIn = true;
    account.startSub = session.sub;
    void readAccount();
    return;
  }
  await signInScreen(session === "failed" ? "load" : "email");
}

async function boot(): Promise<void> {
  const root = document.getElementById("app");
  if (!root) return;
  applyTheme(themeFromLocal());
  followDesktopScheme();
  root.outerHTML = shellMarkup().text;
  document.title = "Quenmoor";
  wireHooks();
  installIconImages(["copy"]);
  installBenchHooks();
  bindShell();
  bindShortcuts();
  bindSidebar();
  bindSearch();
  bindComposer();
  bindScrolling();
  bindMessages();
  bindPanel();
  bindTasks();
  listenForTasks(window.__QM__);
  bindTooltips();
  bindFocusWrap();
  bindUpdateBanner();
  updates.start();
  renderPanel();
  void restoreWidth().catch(() => {});
  demonstrationKnown = detectDemonstration();
  void readHomeFolder();
  let failed = false;
  try {
    await storeGate();
    void app.state.read("settings.appearance").then((v) => {
      const t = readTheme(v);
      if (v !== null && t !== themeFromLocal()) applyTheme(t);
    }, () => {});
    await accountGate();
    void loadConnectedAccounts();
    let openChatRecord = null;
    try {
      restoreDrafts(await app.state.read(DRAFTS_KEY));
    } catch (e) {
      failed = true;
      showToast(failureText(e));
    }
    try {
      openChatRecord = parseOpenChat(await app.state.read(OPEN_CHAT_KEY));
    } catch (e) {
      failed = true;
      reportFailure(e);
    }
    await loadProjects();
    if (openChatRecord && !app.archivedProjects.has(openChatRecord.projectId)) {
      const { projectId, sessionId } = openChatRecord;
      if (sessionId && !app.archivedChats.includes(sessionId)) {
        const e = app.entries.find((x) => x.kind === "opened" && x.project.id === projectId);
        if (e && e.kind === "opened" && e.chats?.some((c) => c.id === sessionId)) {
          if (app.currentProjectId !== projectId) selectProject(projectId);
          await openChat(projectId, sessionId);
        }
      } else if (app.currentProjectId !== projectId && app.entries.some((x) => x.kind === "opened" && x.project.id === projectId)) selectProject(projectId);
    }
  } catch (e) {
    failed = true;
    reportFailure(e);
  } finally {
    document.getElementById("shell")!.classList.remove("booting");
    app.ready = true;
    document.body.dataset.ready = failed ? "with-errors" : "ready";
    void pageReady();
    drawSidebar();
    drawHeader();
    updateComposer();
    focusWelcomeAction();
  }
  const version = await invoke<unknown>("core:app|version").catch(() => null);
  await releaseNotesAtStart(typeof version === "string" ? version : null);
  window.__QM__?.listen<{ project_id?: string; session_id?: string }>("notification-opened", (p) => {
    if (!app.ready || !p?.project_id || !p.session_id || app.archivedProjects.has(p.project_id)) return;
    if (app.current?.sessionId === p.session_id) return;
    void act(() => openChat(p.project_id!, p.session_id!));
  });
  void showChat;
  void newChat;
}

void boot();
