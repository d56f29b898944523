// The composer: the message, its attachments, the queued follow-ups, and the
// one button that sends or stops.
import { app, currentProject, hooks } from "../app/app";
import { act, invoke, reportFailure } from "../app/core";
import { html, raw } from "../lib/html";
import { icon } from "../lib/icons";
import { baseName, cut, sizeText } from "../lib/text";
import { isImage } from "../lib/files";
import { scheduleText, slashName } from "../lib/schedule";
import { runnableTasks, type Task } from "../state/tasks";
import { type Attachment, isAttachment } from "../state/drafts";
import type { ChatState } from "../state/chat_state";
import { showToast } from "../ui/toast";
import { navigation } from "../app/navigation";
import { currentBlock } from "../app/account";
import { saveDraft } from "./chat_view";
import { send, stop } from "./turns";
import { attachPastedImages, attachShellPicture, imagesOfPaste, isEmptyPaste, readClipboard } from "./paste";
import { fillThumbnails, thumbnailMarkup } from "./thumbnails";

export { isImage };

const $ = <T extends HTMLElement>(id: string) => document.getElementById(id) as T;

// Adds attachment records to a pending list: a path already there is skipped,
// and at most ten images are kept. Answers how many images were left out.
export function addAttachments(pending: Attachment[], records: Attachment[]): number {
  let images = pending.filter((a) => isImage(a.path)).length;
  let left = 0;
  for (const r of records) {
    if (pending.some((p) => p.path === r.path)) continue;
    if (isImage(r.path)) {
      if (images >= 10) {
        left++;
        continue;
      }
      images++;
    }
    pending.push(r);
  }
  return left;
}

export function tooManyImages(left: number): string {
  return `One message can show 10 images at most, so ${left === 1 ? "one wasn't added" : `${left} weren't added`}. Send these first, then attach the rest.`;
}

export async function attachPaths(paths: string[]): Promise<void> {
  const chat = app.current;
  const p = currentProject();
  if (!chat || !p || !paths.length) return;
  let records: unknown;
  try {
    records = await invoke("attach_files", { root: p.root, projectId: p.id, paths });
  } catch (e) {
    showToast(String((e as Error)?.message ?? e));
    return;
  }
  const list = Array.isArray(records) ? records.filter(isAttachment) : [];
  takeRecords(chat, list);
  if (list.some((r) => r.copied)) void hooks.reloadProject(p.id).catch(() => {});
}

// Records answered for `chat` join its pending list, stored and drawn.
function takeRecords(chat: ChatState, records: Attachment[]): void {
  const left = addAttachments(chat.pendingAttachments, records);
  if (left) showToast(tooManyImages(left));
  saveDraft(chat);
  if (chat === app.current) updateComposer();
}

// A paste that carries images attaches them instead of pasting text.
function onPaste(e: ClipboardEvent): void {
  const chat = app.current;
  const p = currentProject();
  if (!chat || !p) return;
  // An empty paste leaves nothing to keep from the default; the shell reads
  // the picture the page was not given.
  if (isEmptyPaste(e.clipboardData)) {
    void act(async () => {
      const records = await attachShellPicture(p);
      if (records.length) takeRecords(chat, records);
    });
    return;
  }
  const images = imagesOfPaste(readClipboard(e.clipboardData));
  if (!images.length) return;
  e.preventDefault();
  void act(async () => takeRecords(chat, await attachPastedImages(p, images)));
}

const barMarkup = new WeakMap<HTMLElement, string>();

function growPrompt(prompt: HTMLTextAreaElement): void {
  prompt.style.height = "auto";
  const h = Math.min(162, Math.max(54, prompt.scrollHeight));
  prompt.style.height = `${h}px`;
  document.getElementById("shell")?.style.setProperty("--prompt-grow", `${h - 54}px`);
}

export function updateComposer(): void {
  const chat = app.current;
  const project = currentProject();
  const prompt = $<HTMLTextAreaElement>("prompt");
  const sendBtn = $<HTMLButtonElement>("send");
  if (!prompt || !sendBtn) return;
  const busy = !!chat?.busy;
  // While the account's notice applies no new work starts from here.
  const blocked = !!currentBlock();
  prompt.disabled = !project || blocked;
  prompt.placeholder = busy ? "Type a follow-up — it will be sent when this reply finishes…" : "Ask Quenmoor to work with this project…";
  sendBtn.classList.toggle("stop", busy);
  if (busy) {
    sendBtn.innerHTML = icon("stop");
    sendBtn.setAttribute("aria-label", chat!.stopping ? "Stopping" : "Stop the response");
    sendBtn.disabled = chat!.stopping;
  } else {
    sendBtn.innerHTML = icon("arrowUp");
    sendBtn.setAttribute("aria-label", "Send message");
    sendBtn.disabled = !project;
  }
  $<HTMLButtonElement>("attachBtn").disabled = !project || blocked;
  const queued = $<HTMLElement>("queuedList");
  const q = chat?.queuedMessages ?? [];
  queued.hidden = q.length === 0;
  queued.innerHTML = html`${q.map((t, i) => html`<li class="queued"><span class="queued-text">${cut(t, 96)}</span><span class="queued-tag">Queued</span>
    <button type="button" class="icon-button" data-remove-queued="${i}" aria-label="Remove queued message">${raw(icon("close"))}</button></li>`)}`.text;
  const bar = $<HTMLElement>("attachmentBar");
  const att = chat?.pendingAttachments ?? [];
  bar.hidden = att.length === 0;
  const markup = html`${att.map((a, i) =>
    isImage(a.path)
      ? html`<span class="attachment image-attachment">${thumbnailMarkup(a.path, a.sha256 || null, raw(icon("image")))}
          <button type="button" class="icon-button" data-remove-att="${i}" aria-label="Remove ${baseName(a.path)}">${raw(icon("close"))}</button></span>`
      : html`<span class="attachment">${raw(icon("file"))}<span class="att-name">${baseName(a.path)}</span><span class="att-size">${sizeText(a.bytes)}</span>
          <button type="button" class="icon-button" data-remove-att="${i}" aria-label="Remove ${baseName(a.path)}">${raw(icon("close"))}</button></span>`,
  )}`.text;
  // Redrawn only when it changed, so that pictures already shown stay.
  if (barMarkup.get(bar) !== markup) {
    barMarkup.set(bar, markup);
    bar.innerHTML = markup;
  }
  if (project) void fillThumbnails(bar, project.root, project.id);
  growPrompt(prompt);
}

// The slash list: skills whose name starts with what follows "/".
export function slashEntries(text: string, skills: { name: string; description: string; hint: string }[]) {
  const m = /^\s*\/([a-z0-9-]*)$/.exec(text);
  if (!m) return null;
  return skills.filter((s) => s.name.startsWith(m[1]));
}

// The saved tasks a chat in the project may run whose slash name starts
// with what follows "/" or has a word that does.
export function slashTasks(text: string, tasks: Task[], projectId: string | null): Task[] {
  const m = /^\s*\/([a-z0-9-]*)$/.exec(text);
  if (!m || !projectId) return [];
  return runnableTasks(tasks, projectId).filter((t) => {
    const n = slashName(t.name);
    return n !== "" && (n.startsWith(m[1]) || n.includes(`-${m[1]}`));
  });
}

type SlashEntry = { task: Task } | { skill: { name: string; description: string; hint: string } };

function allSlash(text: string): SlashEntry[] {
  return [...slashTasks(text, app.tasks, app.currentProjectId).map((task) => ({ task })), ...(slashEntries(text, app.skills) ?? []).map((skill) => ({ skill }))];
}

let slashSelected = 0;

function drawSlash(prompt: HTMLTextAreaElement): boolean {
  const popup = $<HTMLElement>("slashPopup");
  const entries = allSlash(prompt.value);
  if (!entries.length) {
    popup.hidden = true;
    prompt.removeAttribute("aria-activedescendant");
    return false;
  }
  slashSelected = ((slashSelected % entries.length) + entries.length) % entries.length;
  const row = (e: SlashEntry, i: number) =>
    "task" in e
      ? html`<div class="result${i === slashSelected ? " selected" : ""}" role="option" id="slash-${i}" aria-selected="${i === slashSelected}" data-slash="${i}"><span class="result-title">/${slashName(e.task.name)}</span><span class="meta">${e.task.name} · ${e.task.schedule ? scheduleText(e.task.schedule) : "Manual"}. Runs in a new chat.</span></div>`
      : html`<div class="result${i === slashSelected ? " selected" : ""}" role="option" id="slash-${i}" aria-selected="${i === slashSelected}" data-slash="${i}" data-skill="${e.skill.name}"><span class="result-title">/${e.skill.name}${e.skill.hint ? html` <span class="meta">${e.skill.hint}</span>` : ""}</span><span class="meta">${e.skill.description}</span></div>`;
  const tasks = entries.filter((e) => "task" in e).length;
  popup.innerHTML = html`${tasks ? html`<h4>Tasks</h4>${entries.slice(0, tasks).map((e, i) => row(e, i))}` : ""}${entries.length > tasks ? html`<h4>Skills</h4>${entries.slice(tasks).map((e, i) => row(e, i + tasks))}` : ""}`.text;
  popup.hidden = false;
  prompt.setAttribute("aria-activedescendant", `slash-${slashSelected}`);
  return true;
}

function pickEntry(prompt: HTMLTextAreaElement, e: SlashEntry): void {
  if ("skill" in e) return pickSlash(prompt, e.skill.name);
  prompt.value = "";
  $<HTMLElement>("slashPopup").hidden = true;
  prompt.dispatchEvent(new Event("input"));
  void act(() => navigation.runTask(e.task.task_id));
}

function pickSlash(prompt: HTMLTextAreaElement, name: string): void {
  prompt.value = `/${name} `;
  prompt.setSelectionRange(prompt.value.length, prompt.value.length);
  $<HTMLElement>("slashPopup").hidden = true;
  prompt.dispatchEvent(new Event("input"));
  prompt.focus();
}

export function bindComposer(): void {
  const prompt = $<HTMLTextAreaElement>("prompt");
  const popup = $<HTMLElement>("slashPopup");
  prompt.addEventListener("keydown", (e) => {
    if (popup.hidden) return;
    const entries = allSlash(prompt.value);
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      slashSelected += e.key === "ArrowDown" ? 1 : -1;
      drawSlash(prompt);
    } else if ((e.key === "Tab" || (e.key === "Enter" && !e.shiftKey)) && entries.length) {
      pickEntry(prompt, entries[((slashSelected % entries.length) + entries.length) % entries.length]);
    } else if (e.key === "Escape") popup.hidden = true;
    else return;
    e.preventDefault();
    e.stopImmediatePropagation();
  });
  popup.addEventListener("mousedown", (e) => {
    const r = (e.target as HTMLElement).closest<HTMLElement>("[data-slash]");
    const entry = r ? allSlash(prompt.value)[Number(r.dataset.slash)] : undefined;
    if (entry) {
      e.preventDefault();
      pickEntry(prompt, entry);
    }
  });
  prompt.addEventListener("blur", () => setTimeout(() => (popup.hidden = true), 150));
  const sendBtn = $<HTMLButtonElement>("send");
  const doSend = () => {
    const chat = app.current;
    if (!chat) return;
    const text = prompt.value;
    if (chat.busy && !text.trim()) return;
    if (!chat.busy && !text.trim() && !chat.pendingAttachments.length) return;
    prompt.value = "";
    chat.draft = "";
    updateComposer();
    void act(() => send(chat, text));
  };
  prompt.addEventListener("keydown", (e) => {
    if (e.key === "Enter" && !e.shiftKey && !e.isComposing) {
      e.preventDefault();
      doSend();
    }
  });
  prompt.addEventListener("input", () => {
    const chat = app.current;
    if (!chat) return;
    chat.draft = prompt.value;
    saveDraft(chat);
    growPrompt(prompt);
    slashSelected = 0;
    drawSlash(prompt);
  });
  sendBtn.addEventListener("click", () => {
    const chat = app.current;
    if (!chat) return;
    if (chat.busy) void act(() => stop(chat));
    else doSend();
  });
  $("queuedList").addEventListener("click", (e) => {
    const b = (e.target as HTMLElement).closest<HTMLElement>("[data-remove-queued]");
    const chat = app.current;
    if (!b || !chat) return;
    chat.queuedMessages.splice(Number(b.dataset.removeQueued), 1);
    saveDraft(chat);
    updateComposer();
  });
  prompt.addEventListener("paste", onPaste);
  $("attachmentBar").addEventListener("click", (e) => {
    const thumb = (e.target as HTMLElement).closest<HTMLButtonElement>(".thumb[data-thumb]");
    if (thumb) {
      void act(() => navigation.previewFile(thumb.dataset.thumb!, thumb));
      return;
    }
    const b = (e.target as HTMLElement).closest<HTMLElement>("[data-remove-att]");
    const chat = app.current;
    if (!b || !chat) return;
    chat.pendingAttachments.splice(Number(b.dataset.removeAtt), 1);
    saveDraft(chat);
    updateComposer();
  });
  $("attachBtn").addEventListener("click", () =>
    void act(async () => {
      if (!currentProject()) return;
      const v = await invoke<unknown>("plugin:dialog|open", { directory: false, multiple: true, title: "Attach files to this chat" });
      const paths = Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : [];
      await attachPaths(paths);
    }),
  );
  // Dropped files arrive from the shell as paths.
  const area = $("inputArea");
  document.addEventListener("dragover", (e) => {
    if (e.dataTransfer?.types.includes("Files")) {
      e.preventDefault();
      area.classList.add("dropping");
    }
  });
  document.addEventListener("dragleave", () => area.classList.remove("dropping"));
  document.addEventListener("drop", (e) => {
    e.preventDefault();
    area.classList.remove("dropping");
  });
  // The drop itself: the shell sends the dropped files' paths.
  window.__QM__?.listen<{ paths?: unknown }>("drag-drop", (p) => {
    const paths = Array.isArray(p?.paths) ? p.paths.filter((x): x is string => typeof x === "string") : [];
    void attachPaths(paths).catch(reportFailure);
  });
  window.__QM__?.listen<unknown>("promised-files", (paths) => {
    if (Array.isArray(paths)) void attachPaths(paths.filter((p): p is string => typeof p === "string")).catch(reportFailure);
  });
}
