// The frame every screen lives in: sidebar, conversation and side panel.
import { html, raw } from "../lib/html";
import { icon } from "../lib/icons";
import { shortcutLabel } from "../lib/text";
import { paneMarkup } from "./browser_markup";
import { dialogMarkup } from "./dialog";

// Puts the keyboard in the message field: where the user goes next after a
// chat opens or a card they answered goes away.
export function focusPrompt(): void {
  (document.getElementById("prompt") as HTMLTextAreaElement | null)?.focus();
}

// Puts a request into the composer with the caret at its end, as if typed.
export function putInComposer(text: string): void {
  const prompt = document.getElementById("prompt") as HTMLTextAreaElement | null;
  if (!prompt) return;
  prompt.value = text;
  prompt.dispatchEvent(new Event("input"));
  prompt.focus();
  prompt.setSelectionRange(text.length, text.length);
}

export function shellMarkup() {
  return html`
  <div class="shell booting" id="shell">
    <aside class="sidebar" aria-label="Projects and chats">
      <div class="brand"><span class="mark" aria-hidden="true">Q</span><span class="brand-name">Quenmoor</span>
        <span class="demo-badge" id="demoBadge" hidden aria-describedby="demoBadgeNote" data-tip="Replies come from a scripted model on this computer. Nothing leaves it, and the projects and chats you make here are removed when you quit.">Demonstration</span>
        <span id="demoBadgeNote" hidden>Replies come from a scripted model on this computer. Nothing leaves it, and the projects and chats you make here are removed when you quit.</span>
      </div>
      <label class="search-field">
        ${raw(icon("search"))}
        <input id="sideSearch" type="search" placeholder="Search" aria-label="Search chats, projects and files" autocomplete="off" spellcheck="false" />
        <kbd>${shortcutLabel("K")}</kbd>
      </label>
      <div class="side-actions">
        <button type="button" class="button ghost" id="newProject" data-tip="New project">${raw(icon("plus"))}<span>New project</span></button>
        <button type="button" class="button" id="newChat" data-tip="New chat · ${shortcutLabel("N")}">${raw(icon("compose"))}<span>New chat · ${shortcutLabel("N")}</span></button>
      </div>
      <nav class="project-list" id="projects" aria-label="Chats"><p class="empty-note">No projects yet — create one to get started.</p></nav>
      <div class="search-results" id="searchResults" hidden role="listbox" aria-label="Search results"></div>
      <div class="side-foot">
        <div id="updateBanner" hidden></div>
        <button type="button" class="button ghost" id="settingsBtn">${raw(icon("settings"))}<span>Settings</span><kbd>${shortcutLabel(",")}</kbd></button>
        <button type="button" class="button ghost" id="checkUpdatesBtn" hidden>${raw(icon("refresh"))}<span>Check for updates</span></button>
      </div>
    </aside>
    <main class="conversation">
      <header class="conv-head">
        <button type="button" class="title-button" id="projectMenuBtn" disabled aria-haspopup="menu" aria-expanded="false">
          <span class="badge" id="projectBadge" aria-hidden="true"></span>
          <span class="title-block"><span id="projectName">Quenmoor</span><span class="path" id="projectPath">Create a project to get started</span></span>
          ${raw(icon("caret"))}
        </button>
        <div class="panel-toolbar" role="toolbar" aria-label="Panels">
          <button type="button" class="icon-button" data-panel="files" disabled aria-pressed="false" aria-label="Files" data-tip="Files">${raw(icon("file"))}</button>
          <button type="button" class="icon-button" data-panel="memory" disabled aria-pressed="false" aria-label="Memory" data-tip="Memory">${raw(icon("memory"))}</button>
          <button type="button" class="icon-button" data-panel="skills" disabled aria-pressed="false" aria-label="Skills" data-tip="Skills">${raw(icon("sparkles"))}</button>
          <button type="button" class="icon-button" data-panel="tasks" disabled aria-pressed="false" aria-label="Tasks" data-tip="Tasks">${raw(icon("tasks"))}</button>
          <button type="button" class="icon-button" id="toggleBrowser" data-panel="browser" disabled aria-pressed="false" aria-label="Browser" data-tip="Browser">${raw(icon("globe"))}</button>
        </div>
      </header>
      <div id="projectMenu" hidden></div>
      <div id="accountBanner" hidden></div>
      <section class="messages" id="messages" aria-label="Conversation" tabindex="-1"></section>
      <div class="sr-only" id="liveReplies" role="log" aria-live="polite" aria-label="Replies"></div>
      <button type="button" class="jump-latest" id="jumpLatest" hidden>${raw(icon("arrowDown"))}<span>Jump to latest</span></button>
      <footer class="composer" id="composer" hidden>
        <div class="account-notice" id="accountNotice" hidden></div>
        <p class="no-chat-note" id="noChatNote" role="note" hidden></p>
        <ul class="queued-list" id="queuedList" hidden aria-label="Queued messages"></ul>
        <div class="attachment-bar" id="attachmentBar" hidden></div>
        <div class="input-area" id="inputArea">
          <button type="button" class="icon-button" id="attachBtn" aria-label="Attach files to this chat" data-tip="Attach files to this chat">${raw(icon("paperclip"))}</button>
          <textarea id="prompt" rows="1" placeholder="Ask Quenmoor to work with this project…" aria-label="Message"></textarea>
          <button type="button" class="send" id="send" aria-label="Send message">${raw(icon("arrowUp"))}</button>
          <div class="slash-popup" id="slashPopup" hidden role="listbox" aria-label="Skills and tasks"></div>
        </div>
        <p class="composer-note">Quenmoor can make mistakes. Review all documents before approval.</p>
      </footer>
      <button type="button" class="panel-handle" id="panelHandle" hidden><span>Show panel</span></button>
    </main>
    <aside class="side-panel" aria-label="Project panel">
      <div class="panel-resizer" id="panelResizer" title="Drag to resize · double-click to reset" role="separator" aria-orientation="vertical"></div>
      <div class="panel-strip">
        <div class="panel-tabs" id="panelTabs" role="tablist" aria-label="Open panels"></div>
        <button type="button" class="icon-button" id="panelAdd" aria-label="Open…" data-tip="Open…" aria-haspopup="menu">${raw(icon("plus"))}</button>
        <div id="panelMenu" hidden></div>
      </div>
      <div class="panel-view" data-view="files" hidden><div id="filesPane"></div><p class="panel-note">Files and memory stay in the selected project and existing documents are never overwritten.</p></div>
      <div class="panel-view" data-view="memory" hidden><div id="memoryPane"></div><p class="panel-note">Files and memory stay in the selected project and existing documents are never overwritten.</p></div>
      <div class="panel-view" data-view="skills" hidden><div id="skillsPane"></div></div>
      <div class="panel-view" data-view="tasks" hidden><div id="tasksPane"></div></div>
      <div class="panel-view" data-view="image" hidden><div id="imagePane"></div></div>
      <div class="panel-view" data-view="browser" hidden>${raw(paneMarkup())}</div>
    </aside>
  </div>
  ${dialogMarkup()}
  <div id="errorToast" class="toast" role="alert" aria-live="assertive" hidden></div>
  <div class="tooltip" id="tooltip" role="tooltip" hidden></div>`;
}

export const $ = <T extends HTMLElement = HTMLElement>(id: string): T => {
  const el = document.getElementById(id);
  if (!el) throw new Error(`missing #${id}`);
  return el as T;
};
