// The items of a chat's transcript, drawn into the chat's own container.
import { html, raw } from "../lib/html";
import { icon } from "../lib/icons";
import { baseName, cut, duration, plural, sizeText } from "../lib/text";
import type { ChatState } from "../state/chat_state";
import { StreamingRenderer, decorateCode, drawFinal } from "./stream_render";
import { errorSentence, readActedFor, reference, toolHeading, toolIcon } from "./tools";
import type { UiEvent } from "./consumer";
import { blockedTurnSentence } from "../app/account";
import { findProject } from "../app/app";
import { act } from "../app/core";
import { navigation } from "../app/navigation";
import { canPreview, dashboardName, isHtmlPage, isImage, linkedFolderOf, projectRelative } from "../lib/files";
import { settleChat } from "./settled";
import { fillThumbnails, thumbnailMarkup } from "./thumbnails";

const str = (v: unknown): string => (typeof v === "string" ? v : "");

function lastItem(chat: ChatState): Element | null {
  let last = chat.container.lastElementChild;
  if (last && last === chat.liveStatus) last = last.previousElementSibling;
  return last;
}

// Adds an item: the welcome goes, the live status line stays last, and the
// assistant's turn head comes first after a user message.
// The welcome, when showing, is the container's only child.
function removeWelcome(chat: ChatState): void {
  const first = chat.container.firstElementChild;
  if (first?.classList.contains("welcome")) first.remove();
}

export function appendItem(chat: ChatState, el: HTMLElement, live: boolean): HTMLElement {
  removeWelcome(chat);
  const before = lastItem(chat);
  if (before?.classList.contains("user-message") && !el.classList.contains("user-message") && !el.classList.contains("turn-head")) {
    insert(chat, copyOf("turn-head", () => html`Quenmoor`));
  }
  if (live) el.classList.add("enter");
  // A new exchange sent: the ones before it are finished.
  if (live && el.classList.contains("user-message")) settleChat(chat);
  insert(chat, el);
  return el;
}

function insert(chat: ChatState, el: HTMLElement): void {
  if (chat.liveStatus && chat.liveStatus.parentElement === chat.container) chat.container.insertBefore(el, chat.liveStatus);
  else chat.container.appendChild(el);
}

function make(cls: string, markup: { text: string }): HTMLElement {
  const el = document.createElement("div");
  el.className = cls;
  el.innerHTML = markup.text;
  return el;
}

// Items every exchange has are made once and copied: a long chat's history
// would otherwise parse the same markup again for each of its messages.
const shells = new Map<string, HTMLElement>();

function copyOf(cls: string, markup: () => { text: string }): HTMLElement {
  let shell = shells.get(cls);
  if (!shell) shells.set(cls, (shell = make(cls, markup())));
  return shell.cloneNode(true) as HTMLElement;
}

// The copy button draws its icon from the style sheet (an icon of its own in
// each message would be three more elements apiece to style and lay out),
// and stands in the message itself: a wrapper around it is made only for a
// message that gets a run-time note beside it (this webview styles every
// element of a long history, drawn or not).
const ACTIONS = html`<button type="button" class="icon-button copy-message" aria-label="Copy message" data-tip="Copy message"></button>`;

// A file of the project shown from the transcript: its preview when the page
// has one, else the file selected in its folder.
function showFile(path: string, button: HTMLButtonElement): Promise<void> {
  return canPreview(path) ? navigation.previewFile(path, button) : navigation.revealFile(path);
}

export function drawUserMessage(chat: ChatState, text: string, attachments: { path: string; sha256?: string }[], live: boolean): HTMLElement {
  chat.taskCard = null;
  const files = attachments.filter((a) => typeof a?.path === "string");
  const images = files.filter((a) => isImage(a.path));
  const others = files.filter((a) => !isImage(a.path));
  const el = files.length
    ? make(
        "message user-message",
        html`${images.length ? html`<div class="thumbs">${images.map((a) => thumbnailMarkup(a.path, typeof a.sha256 === "string" ? a.sha256 : null, raw(icon("image"))))}</div>` : ""}${others.length ? html`<div class="chips">${others.map((a) => html`<button type="button" class="chip file-chip" data-file="${a.path}" data-tip="${a.path}">${raw(icon("file"))}${baseName(a.path)}</button>`)}</div>` : ""}${text ? html`<div class="bubble">${text}</div>` : ""}${ACTIONS}`,
      )
    : copyOf("message user-message", () => html`<div class="bubble"></div>${ACTIONS}`);
  if (!files.length) {
    const bubble = el.firstElementChild!;
    if (text) bubble.textContent = text;
    else bubble.remove();
  }
  el.dataset.raw = text;
  if (files.length)
    el.addEventListener("click", (e) => {
      const t = e.target as HTMLElement;
      const b = t.closest<HTMLButtonElement>(".thumb[data-thumb], .file-chip[data-file]");
      if (b) void act(() => showFile(b.dataset.thumb ?? b.dataset.file!, b));
    });
  appendItem(chat, el, live);
  const project = findProject(chat.projectId)?.project;
  if (project && images.length) void fillThumbnails(el, project.root, project.id);
  return el;
}

function assistantShell(): HTMLElement {
  return copyOf("message assistant-message", () => html`<div class="markdown"></div>${ACTIONS}`);
}

export function drawAssistantText(chat: ChatState, text: string, rendered?: DocumentFragment): void {
  const el = assistantShell();
  el.dataset.raw = text;
  const body = el.querySelector(".markdown") as HTMLElement;
  if (rendered) {
    body.appendChild(rendered);
    decorateCode(body);
  } else drawFinal(body, text);
  appendItem(chat, el, false);
}

// Live text: one growing message until another kind of record arrives.
export function streamAssistantText(chat: ChatState, text: string, reducedMotion: boolean): void {
  if (!chat.stream) {
    const el = assistantShell();
    appendItem(chat, el, true);
    const body = el.querySelector(".markdown") as HTMLElement;
    chat.stream = { el, text: "", renderer: reducedMotion ? null : new StreamingRenderer(body) };
    if (chat.liveStatus) chat.liveStatus.hidden = true;
  }
  chat.stream.text += text;
  chat.stream.el.dataset.raw = chat.stream.text;
  if (chat.stream.renderer) chat.stream.renderer.update(chat.stream.text);
  else drawFinal(chat.stream.el.querySelector(".markdown") as HTMLElement, chat.stream.text);
}

const flushing = new WeakMap<ChatState, Promise<void>>();

// Ends the streamed message; resolves once every message closed so far has
// drawn its final text.
export function closeAssistant(chat: ChatState): Promise<void> {
  const s = chat.stream;
  chat.stream = null;
  if (chat.liveStatus) chat.liveStatus.hidden = false;
  const before = flushing.get(chat) ?? Promise.resolve();
  if (!s?.renderer) return before;
  const all = Promise.all([before, s.renderer.flush()]).then(() => undefined);
  flushing.set(chat, all);
  return all;
}

// Work log rows.
export function drawToolCall(chat: ChatState, ev: UiEvent, live: boolean): void {
  const name = str(ev.name);
  const id = str(ev.id);
  if (name === "task_list") {
    chat.hiddenToolIds.add(id);
    return;
  }
  const args = (ev.args && typeof ev.args === "object" ? ev.args : {}) as Record<string, unknown>;
  if (name.startsWith("email_") && typeof args.body === "string") chat.cardBodies.set(id, { label: "Message", text: args.body });
  if (name === "calendar_create_event" && typeof args.description === "string")
    chat.cardBodies.set(id, { label: "Description", text: args.description });
  const { heading, detail } = toolHeading(name, args);
  argsOf(chat).set(id, args);
  chat.toolSteps++;
  chat.firstToolDrawn = true;
  let log = lastItem(chat) as HTMLElement | null;
  if (!log?.classList.contains("work-log")) {
    log = make("work-log", html`<button type="button" class="work-toggle" hidden aria-expanded="false"></button><ol class="work-rows"></ol>`);
    appendItem(chat, log, live);
    log.querySelector(".work-toggle")!.addEventListener("click", () => {
      log!.classList.toggle("expanded");
      updateWorkLog(log!);
    });
  }
  const row = document.createElement("li");
  row.className = "work-row running";
  row.dataset.call = id;
  row.dataset.tool = name;
  row.title = detail ? `${heading} — ${detail}` : heading;
  row.innerHTML = html`<span class="work-icon">${raw(icon(toolIcon(name)))}</span><span class="work-heading">${heading}</span>${detail ? html`<span class="work-detail">${detail}</span>` : ""}<span class="work-state" role="img" aria-label="Running"></span>`.text;
  log.querySelector(".work-rows")!.appendChild(row);
  updateWorkLog(log);
}

// Each drawn call's arguments, by call id, for its heading drawn again when
// its result names the accounts it acted for. A call whose result never came
// is let go when its turn ends, so a long chat holds no pile of them.
const rowArgs = new WeakMap<ChatState, Map<string, Record<string, unknown>>>();

function argsOf(chat: ChatState): Map<string, Record<string, unknown>> {
  let m = rowArgs.get(chat);
  if (!m) rowArgs.set(chat, (m = new Map()));
  return m;
}

// How many calls' arguments the chat still holds for their results.
export function heldCallArgs(chat: ChatState): number {
  return rowArgs.get(chat)?.size ?? 0;
}

function setRowText(row: HTMLElement, heading: string, detail: string): void {
  row.title = detail ? `${heading} — ${detail}` : heading;
  row.querySelector(".work-heading")!.textContent = heading;
  let d = row.querySelector(".work-detail");
  if (detail && !d) {
    d = document.createElement("span");
    d.className = "work-detail";
    row.querySelector(".work-heading")!.after(d);
  }
  if (d) d.textContent = detail;
}

export function updateWorkLog(log: HTMLElement): void {
  const rows = Array.from(log.querySelectorAll<HTMLElement>(".work-row"));
  const expanded = log.classList.contains("expanded");
  const hidden = rows.length > 4 && !expanded ? rows.slice(0, rows.length - 4) : [];
  rows.forEach((r) => (r.hidden = hidden.includes(r)));
  const toggle = log.querySelector<HTMLButtonElement>(".work-toggle")!;
  toggle.hidden = rows.length <= 4;
  toggle.setAttribute("aria-expanded", String(expanded));
  if (expanded) toggle.textContent = "Show fewer steps";
  else {
    const failed = hidden.filter((r) => r.classList.contains("failed")).length;
    toggle.textContent = `${plural(hidden.length, "earlier step")}${failed ? `, ${failed} failed` : ""}`;
  }
}

export function drawToolResult(chat: ChatState, ev: UiEvent, live: boolean): void {
  const id = str(ev.id);
  if (chat.hiddenToolIds.has(id)) return;
  const ok = ev.ok !== false && ev.is_error !== true;
  const content = (ev.content && typeof ev.content === "object" ? ev.content : {}) as Record<string, unknown>;
  const rows = Array.from(chat.container.querySelectorAll<HTMLElement>(".work-row.running"));
  let row = rows.find((r) => r.dataset.call === id) ?? rows[rows.length - 1] ?? null;
  if (!row) {
    if (ok) return;
    drawToolCall(chat, { type: "tool_call", id, name: "blocked", args: {} }, live);
    row = Array.from(chat.container.querySelectorAll<HTMLElement>(".work-row")).pop()!;
    row.querySelector(".work-heading")!.textContent = "An action was blocked or failed";
    row.querySelector(".work-icon")!.innerHTML = icon("alert");
    chat.toolSteps--;
  }
  const actedFor = readActedFor(content.acted_for);
  if (actedFor && row.dataset.tool) {
    const again = toolHeading(row.dataset.tool, argsOf(chat).get(row.dataset.call ?? "") ?? {}, actedFor);
    setRowText(row, again.heading, again.detail);
  }
  argsOf(chat).delete(row.dataset.call ?? "");
  row.classList.remove("running");
  row.classList.add(ok ? "ok" : "failed");
  const state = row.querySelector(".work-state")!;
  if (ok) {
    state.innerHTML = icon("check");
    state.setAttribute("aria-label", "Done");
  } else {
    state.textContent = "Failed";
    state.removeAttribute("role");
    state.removeAttribute("aria-label");
    const why = [content.error, content.reason, content.policy].map(str).find((t) => t.trim());
    if (why) row.title += ` — ${cut(why.trim(), 300)}`;
  }
  const log = row.closest<HTMLElement>(".work-log");
  if (log) updateWorkLog(log);
}

// A call's row while its card waits for the user: no spinner, since nothing
// runs until the user decides, and words that say what it waits for.
export function markRowWaiting(chat: ChatState, callId: string, what: string): void {
  const row = Array.from(chat.container.querySelectorAll<HTMLElement>(".work-row.running")).find((r) => r.dataset.call === callId);
  if (!row) return;
  row.classList.add("waiting");
  const state = row.querySelector(".work-state")!;
  state.textContent = what;
  state.setAttribute("aria-label", what);
}

// The rows whose cards were decided run again.
export function markRowsResumed(chat: ChatState): void {
  for (const row of chat.container.querySelectorAll<HTMLElement>(".work-row.running.waiting")) {
    row.classList.remove("waiting");
    const state = row.querySelector(".work-state")!;
    state.textContent = "";
    state.setAttribute("aria-label", "Running");
  }
}

// A question's row in the work log, once answered or skipped.
export function markQuestionRow(chat: ChatState, text: string): void {
  const rows = Array.from(chat.container.querySelectorAll<HTMLElement>('.work-row[data-tool="ask_user"]'));
  const row = rows[rows.length - 1];
  if (row) row.querySelector(".work-heading")!.textContent = text;
}

export function drawPlan(chat: ChatState, ev: UiEvent, live: boolean): void {
  const tasks = Array.isArray(ev.tasks) ? ev.tasks : [];
  if (!tasks.length) return;
  const steps = tasks.map((t) => {
    const r = (t && typeof t === "object" ? t : {}) as Record<string, unknown>;
    const status = ["pending", "in_progress", "completed"].includes(str(r.status)) ? str(r.status) : "pending";
    return { task: str(r.task), status };
  });
  const done = steps.filter((s) => s.status === "completed").length;
  const markup = html`<div class="eyebrow">Plan</div><div class="plan-count">${done} of ${steps.length} done</div>
    <ol class="plan-steps">${steps.map((s) => html`<li class="plan-step ${s.status}"><span class="plan-mark" aria-hidden="true">${s.status === "completed" ? "✓" : ""}</span>${s.task}</li>`)}</ol>`;
  if (chat.taskCard && chat.taskCard.parentElement === chat.container) chat.taskCard.innerHTML = markup.text;
  else chat.taskCard = appendItem(chat, make("card plan-card", markup), live);
}

export function drawFileCard(chat: ChatState, ev: UiEvent, live: boolean): void {
  const project = findProject(chat.projectId)?.project;
  const folders = project?.folders ?? [];
  const given = str(ev.path);
  const path = projectRelative(given, project?.root ?? "", folders) ?? given;
  const file = baseName(path);
  const dashboard = dashboardName(path);
  const ext = file.includes(".") ? file.split(".").pop()!.toUpperCase().slice(0, 4) : "FILE";
  const bytes = typeof ev.bytes === "number" && Number.isFinite(ev.bytes) && ev.bytes >= 0 ? ev.bytes : null;
  const folder = linkedFolderOf(path, folders);
  const preview = canPreview(path);
  // A dashboard or a page is looked at here, never run by another app.
  const open = dashboard === null && !isHtmlPage(path);
  const el = make(
    "card file-card",
    html`<span class="type-badge" aria-hidden="true">${dashboard !== null ? "DASH" : ext}</span>
      <div class="file-info"><div class="file-name">${dashboard ?? file}</div><div class="file-path">${path}${bytes !== null ? html` · ${sizeText(bytes)}` : ""}</div>
        ${folder ? html`<div class="file-note">Saved in your folder “${folder}”</div>` : ""}</div>
      <div class="file-actions">
        ${preview ? html`<button type="button" class="button small" data-act="preview">Preview</button>` : ""}
        <button type="button" class="button small" data-act="reveal">Show in folder</button>
        ${open ? html`<button type="button" class="button small" data-act="open">Open</button>` : ""}
      </div>`,
  );
  el.querySelector('[data-act="preview"]')?.addEventListener("click", (e) => void act(() => navigation.previewFile(path, e.currentTarget as HTMLButtonElement)));
  el.querySelector('[data-act="reveal"]')!.addEventListener("click", () => void act(() => navigation.revealFile(path)));
  el.querySelector('[data-act="open"]')?.addEventListener("click", () => void act(() => navigation.openFile(path)));
  appendItem(chat, el, live);
}

export function drawSkillChip(chat: ChatState, ev: UiEvent, live: boolean): void {
  const name = str(ev.name);
  const text = ev.found === false ? `Skill /${name} is not available` : `Using the /${name} skill`;
  appendItem(chat, make("skill-chip", html`${raw(icon("sparkles"))}<span>${text}</span>`), live);
}

export function drawTaskNotice(chat: ChatState, ev: UiEvent, live: boolean): void {
  const name = str(ev.task_name) || str(ev.name);
  let text: string;
  if (ev.type === "scheduled_run_started") {
    text = `Scheduled run of ${name}`;
    const t = new Date(str(ev.scheduled_for));
    if (str(ev.scheduled_for) && Number.isFinite(t.getTime()))
      text += ` · due ${t.toLocaleString(undefined, { weekday: "short", day: "numeric", month: "short", hour: "numeric", minute: "2-digit" })}`;
  } else text = `Running the task ${name}`;
  appendItem(chat, make("notice task-notice", html`${raw(icon("tasks"))}<span>${text}</span>`), live);
}

export function drawErrorNotice(chat: ChatState, ev: UiEvent, live: boolean): { el: HTMLElement; sentence: string; retry: boolean } {
  const { sentence, retry } = errorSentence(ev.kind, ev.message);
  const ref = reference(ev.request_id);
  // A reply that could not start says why: the core's sentence for it.
  const why = ev.kind === "turn_setup" && typeof ev.message === "string" && ev.message.trim() && ev.message !== sentence ? ev.message : "";
  const el = make(
    "notice error-notice",
    html`${raw(icon("alert"))}<div><p>${sentence}${ref ? html` <span class="reference" data-tip="${ref}" title="${ref}">Reference ${ref.slice(0, 8)}</span>` : ""}</p>${why ? html`<p class="notice-detail">${why}</p>` : ""}<div class="notice-actions"></div></div>`,
  );
  if (live) el.setAttribute("role", "alert");
  appendItem(chat, el, live);
  return { el, sentence, retry };
}

// The line for the stretch of a chat that could not be read back: the store
// found those events on a damaged part of its file.
export function drawUnreadable(chat: ChatState, ev: UiEvent): void {
  const first = Number(ev.first_seq);
  const last = Number(ev.last_seq);
  const which = Number.isSafeInteger(first) && Number.isSafeInteger(last) && last > first ? `events ${first} to ${last}` : `event ${Number.isSafeInteger(last) ? last : first}`;
  appendItem(
    chat,
    make("notice error-notice unreadable-notice", html`${raw(icon("alert"))}<div><p>Part of this chat (${which}) can’t be read: the file that holds your chats is damaged there. Everything before and after it is shown.</p></div>`),
    false,
  );
}

// A failure the page itself tells (the core answered no record of it): its
// lines in order, the first the headline.
export function drawFailureNotice(chat: ChatState, lines: string[]): HTMLElement {
  const [head, ...rest] = lines.filter((l) => l.trim() !== "");
  const el = make(
    "notice error-notice",
    html`${raw(icon("alert"))}<div><p>${head ?? ""}</p>${rest.map((l) => html`<p class="notice-detail">${l}</p>`)}<div class="notice-actions"></div></div>`,
  );
  el.setAttribute("role", "alert");
  appendItem(chat, el, true);
  return el;
}

// A message the core never stored stays where it was drawn, marked so.
export function markNotSent(el: HTMLElement): void {
  el.classList.add("not-sent");
  if (el.querySelector(".not-sent-note")) return;
  const note = document.createElement("span");
  note.className = "not-sent-note";
  note.textContent = "Not sent";
  el.appendChild(note);
}

export function drawTurnEnded(chat: ChatState, ev: UiEvent, live: boolean): void {
  const reason = str(ev.reason);
  // A turn paused for a decision carries on with the same calls.
  if (!reason.startsWith("awaiting_")) rowArgs.delete(chat);
  let text = "";
  // Live, the account's own reason, kept current by the account's notices.
  let kind = "";
  if (reason === "limit") text = "Quenmoor paused after reaching the step limit for one reply. Send a message to continue the work.";
  else if (reason === "cancelled") text = "You stopped this reply.";
  else if (reason === "account_blocked") {
    text = live ? blockedTurnSentence() : "This reply stopped because the Quenmoor account couldn't run work at the time.";
    if (live) kind = " account-blocked-turn";
  }
  if (text) appendItem(chat, make(`notice turn-notice${kind}`, html`<span>${text}</span>`), live);
}

export function drawWelcome(chat: ChatState, title: string, scope: string): void {
  chat.container.innerHTML = html`<div class="welcome">
    <h2 class="welcome-title">What should we work on in ${title}?</h2>
    <div class="suggestions">
      <button type="button" class="suggestion" data-prompt="Draft an engagement letter">Draft a document or letter</button>
      <button type="button" class="suggestion" data-prompt="Summarise new PDFs">Summarise the latest files</button>
      <button type="button" class="suggestion" data-prompt="Review project correspondence">Review correspondence</button>
      <button type="button" class="suggestion" data-prompt="Find the key details across the project files">Find details across files</button>
    </div>
    <p class="scope-line">${scope} <button type="button" class="link-button" data-act="add-folder">Add folder</button></p>
  </div>`.text;
}

// Live status line of a running turn.
// `spoken`: what the typing indicator says to a screen reader, when the
// caller names something other than the reply itself.
export function setStatus(chat: ChatState, text: string, spoken = "Quenmoor is responding"): void {
  if (chat.statusFrozen && !chat.stopping) return;
  if (!chat.liveStatus) {
    const el = make("live-status", html`<span class="typing" role="status"><i></i><i></i><i></i></span><span class="status-text"></span><span class="status-plan"></span>`);
    removeWelcome(chat);
    chat.container.appendChild(el);
    chat.liveStatus = el;
  }
  chat.liveStatus.querySelector(".typing")!.setAttribute("aria-label", spoken);
  chat.liveStatus.querySelector(".status-text")!.textContent = chat.stopping ? "Stopping…" : text;
}

export function setStatusPlan(chat: ChatState, text: string): void {
  if (chat.liveStatus) chat.liveStatus.querySelector(".status-plan")!.textContent = text;
}

export function removeStatus(chat: ChatState): void {
  chat.liveStatus?.remove();
  chat.liveStatus = null;
  chat.statusFrozen = false;
}

export function addRunTimeNote(chat: ChatState, ms: number, steps: number): void {
  if (ms < 10000) return;
  const last = lastItem(chat);
  if (!last?.classList.contains("assistant-message")) return;
  let actions = last.querySelector(".message-actions");
  if (!actions) {
    const copy = last.querySelector(":scope > .copy-message");
    actions = document.createElement("div");
    actions.className = "message-actions";
    if (copy) {
      copy.replaceWith(actions);
      actions.appendChild(copy);
    } else last.appendChild(actions);
  }
  actions.querySelector(".run-time")?.remove();
  const note = document.createElement("span");
  note.className = "run-time";
  note.textContent = `Worked for ${duration(ms)}${steps ? ` · ${plural(steps, "step")}` : ""}`;
  actions.appendChild(note);
}

// Sources of the turn: web addresses and project files its tools read.
export function collectSources(chat: ChatState, ev: UiEvent, projectRoot: string, folders: { name: string; path: string }[]): void {
  if (ev.type === "user_message") {
    chat.sources = [];
    return;
  }
  if (ev.type !== "tool_result" || !Array.isArray(ev.provenance)) return;
  for (const p of ev.provenance) {
    let path = p && typeof p === "object" ? str((p as Record<string, unknown>).path) : "";
    if (!path) continue;
    const mine = projectRelative(path, projectRoot, folders);
    if (mine === null) continue;
    path = mine;
    if (path.startsWith(".quenmoor/") || path === ".quenmoor") continue;
    if (!chat.sources.includes(path)) chat.sources.push(path);
  }
}

export function flushSources(chat: ChatState, live: boolean): void {
  if (!chat.sources.length) return;
  const chips = chat.sources.slice(0, 8).map((s) => {
    let label = s;
    if (/^https?:\/\//i.test(s)) {
      try {
        label = new URL(s).hostname;
      } catch {
        label = cut(s, 40);
      }
    } else label = baseName(s);
    const web = /^https?:\/\//i.test(s);
    return html`<button type="button" class="chip source-chip" data-source="${s}" ${web ? raw('data-web="1"') : ""} title="${s}">${label}</button>`;
  });
  const more = chat.sources.length > 8 ? html`<span class="more">+${chat.sources.length - 8} more</span>` : "";
  const row = make("sources", html`<span class="eyebrow">Sources</span>${chips}${more}`);
  // A web chip opens in the browser (the transcript's link handling); a
  // file chip opens the file as its row in Files does.
  row.querySelectorAll<HTMLButtonElement>(".source-chip:not([data-web])").forEach((chip) =>
    chip.addEventListener("click", () => void act(() => navigation.previewFile(chip.dataset.source!, chip))),
  );
  appendItem(chat, row, live);
  chat.sources = [];
}

// Says a finished reply or a card that waits on the user to a screen reader,
// once: the conversation's own streaming is not announced chunk by chunk.
export function announce(chat: ChatState, text: string): void {
  const region = document.getElementById("liveReplies");
  if (!region || !text.trim() || !chat.container.isConnected) return;
  const line = document.createElement("p");
  line.textContent = cut(text.trim(), 2000);
  region.appendChild(line);
  while (region.childElementCount > 3) region.firstElementChild!.remove();
}

// The reply a turn finished with: its last run of text after any work.
export function finishedReply(events: UiEvent[]): string {
  let text = "";
  for (const ev of events) {
    if (ev.type === "assistant_text") text += str(ev.text);
    else if (ev.type === "tool_call" || ev.type === "user_message") text = "";
  }
  return text;
}

