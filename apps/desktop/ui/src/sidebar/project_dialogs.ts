// The sidebar's dialogs: renaming and deleting a chat, creating, opening and
// deleting a project, and taking an unavailable one off the list.
import { type Entry, activeProjects, app, findProject, hooks, putProject } from "../app/app";
import { act, invoke, pickFolder } from "../app/core";
import { readProject, type ProjectView } from "../app/model";
import { navigation, offer } from "../app/navigation";
import { html, raw } from "../lib/html";
import { icon } from "../lib/icons";
import { baseName, homeRelativePath, unavailableReason } from "../lib/text";
import { closeDialog, confirmDialog, showDialog } from "../ui/dialog";
import { showToast } from "../ui/toast";
import { ARCH_P, PATHS, chatSummary, drawSidebar, loadChats, selectProject, showNoProject, storeArchived, storeLists } from "./projects";

export function renameChat(projectId: string, sessionId: string): void {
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
    if (wasCurrent && app.currentProjectId) navigation.startChat(app.currentProjectId);
    drawSidebar();
  });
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

export async function deleteProject(p: ProjectView): Promise<void> {
  const ok = await confirmDialog({
    title: `Delete ${p.title}?`,
    body: html`<p>This moves the project’s folder, ${homeRelativePath(p.root)}, with its memory and the files Quenmoor made, to the Trash. ${p.folders.length ? "The folders you added aren’t touched." : ""}</p>`,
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

// Takes a project whose folder can't be opened off the list; nothing on disk
// changes. A failed write of the list puts it back where it was.
export async function removeUnavailable(root: string): Promise<void> {
  const entry = app.entries.find((e) => e.kind === "unopened" && e.root === root);
  if (!entry || entry.kind !== "unopened") return;
  const ok = await confirmDialog({
    title: `Remove ${entry.title}?`,
    body: html`<p>Quenmoor can’t open ${homeRelativePath(entry.root)} right now. This removes the project from the list. Nothing on disk changes, and it comes back if its folder is in Quenmoor again or you open it with Open a project folder.</p>`,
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


offer({ deleteChat, deleteProject, removeUnavailable });
