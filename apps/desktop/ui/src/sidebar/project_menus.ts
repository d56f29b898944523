// The sidebar's menus, and the clicks on the list's rows and cards that open
// chats, archive them and open those menus.
import { activeProjects, app, currentProject, hooks } from "../app/app";
import { act } from "../app/core";
import { openMenu } from "../ui/menu";
import { deleteChat, deleteProject, openProjectFolder, removeUnavailable, renameChat } from "./project_dialogs";
import { archiveChat, drawSidebar, loadChats, newChatIn, openChatFromList, retryUnavailable, selectProject, showNoProject, storeArchived } from "./projects";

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
    if (card && t.closest('[data-act="reload-chats"]')) void act(() => loadChats(card.dataset.project!));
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

