// The chat view: each chat's state and transcript, drawing a chat from the
// stored log, running a turn from the page's side, continuing it after a card,
// retrying, stopping, and sending what was typed while a reply ran.
import { app, currentProject, findProject, hooks } from "../app/app";
import { act, channel, invoke, reportFailure } from "../app/core";
import { showToast } from "../ui/toast";
import { cut, shortText } from "../lib/text";
import { DRAFTS_KEY, draftKey, serialiseDrafts, type Attachment } from "../state/drafts";
import { type CardHost, liveApproval, questionCard, settledApproval, webResearchOffer } from "./cards";
import type { CardAnswers } from "./card_model";
import { type ChatState, newChatState } from "./chat_state";
import { StreamConsumer, type StreamRecord, type UiEvent, isTurnAnswer } from "./consumer";
import { PAGE_SIZE, readPage, splitExchanges } from "./pages";
import * as T from "./transcript";
import { renderMarkdownMany } from "../lib/markdown";
import { errorSentence, toolHeading } from "./tools";
import { filesInText, refsOfRecord } from "./file_refs";
import { PositionKeeper, layOutEnd } from "./keep_position";
import { holdBack, holding, showHeld } from "./reveal";

const CACHE = 6;
// Records that draw nothing, neither in history nor live.
const SILENT = ["model_request_prepared", "file_staged", "memory_updated", "approval_resolved", "question_answered"];
const str = (v: unknown): string => (typeof v === "string" ? v : "");

export function reducedMotion(): boolean {
  return typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches;
}

function messages(): HTMLElement {
  return document.getElementById("messages")!;
}

// Drafts ------------------------------------------------------------------

export function chatKey(chat: ChatState): string {
  return draftKey(chat.projectId, chat.started ? chat.sessionId : null);
}

export function saveDraft(chat: ChatState): void {
  const key = chatKey(chat);
  app.drafts.set(key, { projectId: chat.projectId, text: chat.draft, queued: [...chat.queuedMessages], attachments: [...chat.pendingAttachments] });
  if (!app.draftsLoaded) return;
  void app.state.writeCoalesced(DRAFTS_KEY, () => serialiseDrafts(app.drafts)).catch(() => {});
}

function takeDraft(chat: ChatState): void {
  const d = app.drafts.get(chatKey(chat));
  if (!d) return;
  chat.draft = d.text;
  chat.queuedMessages = [...d.queued];
  chat.pendingAttachments = [...d.attachments];
}

// Chat states -------------------------------------------------------------

export function newChat(projectId: string): ChatState {
  const chat = newChatState(projectId);
  takeDraft(chat);
  const project = findProject(projectId)?.project;
  T.drawWelcome(chat, project?.title ?? "this project", scopeText(projectId));
  app.chats.set(chat.sessionId, chat);
  return chat;
}

export function scopeText(projectId: string): string {
  const p = findProject(projectId)?.project;
  if (!p || !p.folders.length) return "Working in the project’s own folder.";
  const names = p.folders.map((f) => `${f.name}${!f.available ? " (can’t be found)" : !f.writable ? " (read only)" : ""}`);
  return `Working in the project’s folder and ${names.join(", ")}.`;
}

function evict(): void {
  const keep = [...app.chats.values()]
    .filter((c) => c !== app.current && c.started && c.loaded && !c.busy && !c.unread && !c.retryNotice)
    .sort((a, b) => b.lastViewed - a.lastViewed);
  for (const c of keep.slice(CACHE)) app.chats.delete(c.sessionId);
  // A chat never sent nor listed goes when another chat is shown.
  for (const c of [...app.chats.values()]) if (c !== app.current && !c.started && !c.listed && !c.busy) app.chats.delete(c.sessionId);
}

export function showChat(chat: ChatState): void {
  const prompt = document.getElementById("prompt") as HTMLTextAreaElement | null;
  const m = messages();
  const leaving = app.current;
  if (leaving && leaving !== chat) {
    leaving.scrollTop = m.scrollTop;
    if (prompt) leaving.draft = prompt.value;
  }
  app.current = chat;
  app.viewCounter++;
  chat.lastViewed = app.viewCounter;
  chat.unread = false;
  chat.finishedUnseen = false;
  m.replaceChildren(chat.container);
  watchTranscript(chat.container);
  if (prompt) prompt.value = chat.draft;
  if (chat.followLatest) toEnd(chat);
  else m.scrollTop = chat.scrollTop;
  keeper?.note();
  evict();
  hooks.updateComposer();
  hooks.redrawPanel();
  hooks.redrawSidebar();
  updateJump();
}

export function updateJump(): void {
  const jump = document.getElementById("jumpLatest");
  if (jump) jump.hidden = !app.current || app.current.followLatest;
}

// Whether a chat follows its latest item after the view scrolled: the user
// scrolling up lets go of it, reaching the end takes it again. A scroll that
// comes down without reaching the end keeps what was: it is the follower's own
// step towards a tall item that just arrived (a card), or the user coming back
// down, who was not following. At the end (gap at most one pixel, as after the
// content shrank under a view at the bottom) the chat always follows.
export function followsAfterScroll(was: boolean, s: { welcome: boolean; up: boolean; gap: number }): boolean {
  if (s.welcome || s.gap <= 1) return true;
  if (s.up) return false;
  return was || s.gap < 72;
}

// The reading position of the chat on screen, kept while items above the
// view take their real heights.
let keeper: PositionKeeper | null = null;
let resized: ResizeObserver | null = null;

function watchTranscript(container: HTMLElement): void {
  resized?.disconnect();
  resized?.observe(container);
}

// The chat on screen at its latest item, the items filling the view drawn.
function toEnd(chat: ChatState): void {
  const m = messages();
  if (chat === app.current) layOutEnd(chat.container, m.clientHeight);
  m.scrollTop = m.scrollHeight;
}

export function bindScrolling(): void {
  const m = messages();
  keeper = new PositionKeeper({
    get scrollTop() {
      return m.scrollTop;
    },
    set scrollTop(v: number) {
      m.scrollTop = v;
    },
    get clientHeight() {
      return m.clientHeight;
    },
    items: () => app.current?.container.children ?? [],
    top: (el) => el.getBoundingClientRect().top - m.getBoundingClientRect().top + m.scrollTop,
    height: (el) => el.getBoundingClientRect().height,
  });
  if (typeof ResizeObserver === "function") resized = new ResizeObserver(() => keeper?.restore());
  let last = 0;
  m.addEventListener("scroll", () => {
    const chat = app.current;
    if (!chat) return;
    const own = keeper?.ownScroll(m.scrollTop) ?? false;
    keeper?.note();
    const welcome = !!chat.container.firstElementChild?.classList.contains("welcome");
    const up = !own && m.scrollTop < last - 1;
    last = m.scrollTop;
    const gap = m.scrollHeight - m.clientHeight - m.scrollTop;
    chat.followLatest = followsAfterScroll(chat.followLatest, { welcome, up, gap });
    updateJump();
    if (m.scrollTop < OLDER_MARGIN) void loadOlderIfNeeded(chat);
  });
  document.getElementById("jumpLatest")!.addEventListener("click", () => {
    if (!app.current) return;
    app.current.followLatest = true;
    toEnd(app.current);
    updateJump();
  });
}

// Keeps the chat on screen at its latest item while it follows.
export function follow(chat: ChatState): void {
  if (chat !== app.current || !chat.followLatest) return;
  const m = messages();
  if (reducedMotion()) {
    m.scrollTop = m.scrollHeight;
    return;
  }
  const stepFrame = () => {
    if (chat !== app.current || !chat.followLatest) return;
    const gap = m.scrollHeight - m.clientHeight - m.scrollTop;
    if (gap <= 0) return;
    const step = Math.max(Math.min(12, Math.max(1, Math.round(gap / 4))), gap - 120);
    m.scrollTop += step;
    requestAnimationFrame(stepFrame);
  };
  requestAnimationFrame(stepFrame);
}

// Opening a chat from the store ------------------------------------------

export async function openChat(projectId: string, sessionId: string): Promise<void> {
  let chat = app.chats.get(sessionId);
  if (chat && chat.loaded) {
    showChat(chat);
    return;
  }
  if (!chat) {
    chat = newChatState(projectId, sessionId);
    chat.started = true;
    chat.listed = true;
    chat.loaded = false;
    takeDraft(chat);
    app.chats.set(sessionId, chat);
  }
  const summary = findProject(projectId)?.chats?.find((c) => c.id === sessionId);
  if (summary) chat.title = summary.title;
  const counter = ++chat.loadCounter;
  showChat(chat);
  const page = readPage(await invoke<unknown>("chat_events", { projectId, sessionId, limit: PAGE_SIZE }));
  if (counter !== chat.loadCounter) return;
  if (!page) throw new Error(UNREADABLE);
  drawHistory(chat, page.events, page.before);
  chat.loaded = true;
  if (chat === app.current) showChat(chat);
  await loadOlderIfNeeded(chat);
}

const UNREADABLE = "The chat's events came back in a form Quenmoor can't read.";
// How near the top of the messages the view may come before the page before
// is asked for, so that it is usually drawn before the user reaches it.
const OLDER_MARGIN = 600;

// Reads older pages while the chat on screen is scrolled near its top (or
// too short to scroll) and its start is not drawn yet.
export async function loadOlderIfNeeded(chat: ChatState): Promise<void> {
  // Items held back are above the view too: the page before is asked for
  // once they are shown (see drawHistory).
  while (chat === app.current && chat.loaded && chat.olderThan !== null && !chat.loadingOlder && !chat.olderFailed && !holding(chat.container)) {
    if (messages().scrollTop >= OLDER_MARGIN) return;
    chat.loadingOlder = true;
    try {
      if (!(await loadOlder(chat))) return;
    } catch (e) {
      // Not asked again until the chat is drawn afresh: a scroll must not
      // repeat a failing read at every step.
      chat.olderFailed = true;
      reportFailure(e);
      return;
    } finally {
      chat.loadingOlder = false;
    }
  }
}

// One older page put before what is drawn, the reading position kept. False
// when it was not drawn because the chat left the screen or was drawn again.
async function loadOlder(chat: ChatState): Promise<boolean> {
  const counter = chat.loadCounter;
  const page = readPage(await invoke<unknown>("chat_events", { projectId: chat.projectId, sessionId: chat.sessionId, before: chat.olderThan, limit: PAGE_SIZE }));
  // Only on screen can the drawn height be measured to keep the position.
  if (counter !== chat.loadCounter || chat !== app.current) return false;
  if (!page) throw new Error(UNREADABLE);
  const first = chat.known[0]?.seq ?? Infinity;
  const older = page.events.filter((r) => r.seq < first);
  chat.known = [...older, ...chat.known];
  const { head, whole } = splitExchanges([...older, ...chat.held], page.before === null);
  chat.held = head;
  chat.olderThan = page.before;
  if (!whole.length) return true;
  const part = newChatState(chat.projectId, chat.sessionId);
  drawRecords(chat, part, whole, chat.known);
  for (const id of part.hiddenToolIds) chat.hiddenToolIds.add(id);
  for (const [id, body] of part.cardBodies) if (!chat.cardBodies.has(id)) chat.cardBodies.set(id, body);
  showHeld(chat.container);
  const m = messages();
  const fromBottom = m.scrollHeight - m.scrollTop;
  chat.container.prepend(...Array.from(part.container.childNodes));
  m.scrollTop = m.scrollHeight - fromBottom;
  keeper?.note();
  return true;
}

function cardHost(chat: ChatState): CardHost {
  return {
    canAct: () => !chat.busy && !!findProject(chat.projectId),
    decide: (id, approved, choice) => decide(chat, id, approved, choice),
    answer: (id, answers) => answer(chat, id, answers),
    markQuestion: (text) => T.markQuestionRow(chat, text),
  };
}

// Draws a chat from its stored records: the newest page of them, with the
// cursor of the page before (`olderThan`), or all of it (null).
export function drawHistory(chat: ChatState, records: StreamRecord[], olderThan: number | null = null): void {
  chat.container.replaceChildren();
  chat.followLatest = true;
  chat.taskCard = null;
  chat.retryNotice = null;
  chat.pendingInteraction = false;
  chat.hiddenToolIds.clear();
  chat.cardBodies.clear();
  chat.olderThan = olderThan;
  chat.olderFailed = false;
  chat.known = [...records];
  const { head, whole } = splitExchanges(records, olderThan === null);
  chat.held = head;
  const lastError = drawRecords(chat, chat, whole, records);
  T.flushSources(chat, false);
  if (lastError?.retry && chat.container.lastElementChild === lastError.el) offerRetry(chat, lastError.el, { text: "", attachments: [] });
  if (!chat.busy && !chat.pendingInteraction && chat.queuedMessages.length) {
    chat.draft = [...chat.queuedMessages, chat.draft].filter((t) => t.trim()).join("\n\n");
    chat.queuedMessages = [];
    saveDraft(chat);
  }
  if (!records.length) {
    const p = findProject(chat.projectId)?.project;
    T.drawWelcome(chat, p?.title ?? "this project", scopeText(chat.projectId));
  }
  // The first frame shows the end; older items follow a frame at a time.
  holdBack(chat.container, (all) => {
    if (chat !== app.current) return;
    keeper?.note();
    if (all) void loadOlderIfNeeded(chat);
  });
  if (chat === app.current) {
    toEnd(chat);
    keeper?.note();
  }
}

// Draws whole exchanges of stored records into `into`'s container: the
// chat's own, or a fresh one whose items go before what is drawn. Cards
// answer to `chat` and look up their decisions among `known`.
function drawRecords(chat: ChatState, into: ChatState, records: StreamRecord[], known: StreamRecord[]): { el: HTMLElement; retry: boolean } | null {
  const decisions = new Map<string, boolean>();
  const answers = new Map<string, unknown>();
  for (const r of known) {
    if (r.event.type === "approval_resolved") decisions.set(str(r.event.id), r.event.approved === true);
    if (r.event.type === "question_answered") answers.set(str(r.event.id), r.event.answers ?? {});
  }
  // Every run of assistant text, rendered in one pass.
  const runs: string[] = [];
  let run: string | null = null;
  for (const r of records) {
    if (r.event.type === "assistant_text") run = (run ?? "") + str(r.event.text);
    else if (!SILENT.includes(r.event.type)) {
      if (run) runs.push(run);
      run = null;
    }
  }
  if (run) runs.push(run);
  const rendered = renderMarkdownMany(runs);
  let runAt = 0;
  const project = findProject(into.projectId)?.project;
  let text = "";
  let turnStart: number | null = null;
  let steps = 0;
  let lastError: { el: HTMLElement; retry: boolean } | null = null;
  const flushText = () => {
    if (text) {
      T.drawAssistantText(into, text, rendered[runAt++]);
      noteTextRefs(chat, text);
    }
    text = "";
  };
  for (const r of records) {
    const ev = r.event;
    const at = Date.parse(r.ts);
    if (turnStart === null && Number.isFinite(at)) {
      turnStart = at;
      steps = 0;
    }
    T.collectSources(into, ev, project?.root ?? "", project?.folders ?? []);
    noteRefs(chat, ev);
    if (ev.type === "assistant_text") {
      text += str(ev.text);
      continue;
    }
    if (SILENT.includes(ev.type)) continue;
    flushText();
    if (ev.type !== "error") lastError = ev.type === "turn_ended" ? lastError : null;
    switch (ev.type) {
      case "scheduled_run_started":
      case "task_run_started":
        T.drawTaskNotice(into, ev, false);
        break;
      case "user_message":
        T.drawUserMessage(into, str(ev.text), Array.isArray(ev.attachments) ? ev.attachments : [], false);
        lastError = null;
        break;
      case "skill_invoked":
        T.drawSkillChip(into, ev, false);
        break;
      case "tool_call":
        if (str(ev.name) !== "task_list") steps++;
        T.drawToolCall(into, ev, false);
        break;
      case "tool_result":
        T.drawToolResult(into, ev, false);
        offerWebResearch(into, ev, false);
        break;
      case "task_list_updated":
        T.drawPlan(into, ev, false);
        break;
      case "file_written":
        T.drawFileCard(into, ev, false);
        break;
      case "approval_requested": {
        const id = str(ev.id);
        if (decisions.has(id)) T.appendItem(into, settledApproval(ev, decisions.get(id)!), false);
        else {
          T.appendItem(into, liveApproval(ev, cardHost(chat), into.cardBodies.get(id)), false);
          chat.pendingInteraction = true;
        }
        break;
      }
      case "question_asked": {
        const q = questionCard(ev, answers.get(str(ev.id)), cardHost(chat));
        T.appendItem(into, q.el, false);
        if (q.pending) chat.pendingInteraction = true;
        break;
      }
      case "error": {
        const n = T.drawErrorNotice(into, ev, false);
        lastError = { el: n.el, retry: n.retry };
        break;
      }
      case "turn_ended":
        T.drawTurnEnded(into, ev, false);
        if (ev.reason === "complete" || ev.reason === "limit") T.flushSources(into, false);
        if (turnStart !== null && Number.isFinite(at)) T.addRunTimeNote(into, at - turnStart, steps);
        turnStart = null;
        break;
    }
  }
  flushText();
  return lastError;
}

// A successful result that found web research off offers to turn it on.
function offerWebResearch(into: ChatState, ev: UiEvent, live: boolean): void {
  const content = ev.content as Record<string, unknown> | undefined;
  if (ev.ok === false || ev.is_error === true || !content || typeof content !== "object" || content.web_research !== "off") return;
  if (into.hiddenToolIds.has(str(ev.id))) return;
  const stored = app.state.stored("settings.web_research");
  T.appendItem(into, webResearchOffer(stored === "on", () => app.state.write("settings.web_research", () => "on")), live);
}

// Drawing live records ----------------------------------------------------

// The files a record refers to join the chat's references (its text is
// looked at once whole: a name may span two pieces of a streamed reply).
function noteRefs(chat: ChatState, ev: UiEvent): void {
  for (const ref of refsOfRecord(ev)) chat.fileRefs.add(ref);
  if (ev.type === "user_message") noteTextRefs(chat, str(ev.text));
}

function noteTextRefs(chat: ChatState, text: string): void {
  const files = findProject(chat.projectId)?.project.files ?? [];
  for (const f of filesInText(text, files)) chat.fileRefs.add(f);
}

function drawLive(chat: ChatState, r: StreamRecord): void {
  const ev = r.event;
  chat.known.push(r);
  const project = findProject(chat.projectId)?.project;
  T.collectSources(chat, ev, project?.root ?? "", project?.folders ?? []);
  if (ev.type !== "user_message") noteRefs(chat, ev);
  if (ev.type === "assistant_text") {
    T.streamAssistantText(chat, str(ev.text), reducedMotion());
    follow(chat);
    return;
  }
  if (["user_message", "scheduled_run_started", "task_run_started"].includes(ev.type)) return;
  const drawn = !SILENT.includes(ev.type);
  if (drawn) void T.closeAssistant(chat);
  switch (ev.type) {
    case "skill_invoked":
      T.drawSkillChip(chat, ev, true);
      T.setStatus(chat, `Using the /${str(ev.name)} skill`);
      break;
    case "model_request_prepared":
      T.setStatus(chat, chat.firstToolDrawn ? "Reviewing the results" : "Planning the next steps");
      break;
    case "tool_call": {
      T.drawToolCall(chat, ev, true);
      if (str(ev.name) !== "task_list") T.setStatus(chat, toolHeading(str(ev.name), (ev.args ?? {}) as Record<string, unknown>).heading);
      break;
    }
    case "tool_result":
      T.drawToolResult(chat, ev, true);
      offerWebResearch(chat, ev, true);
      break;
    case "task_list_updated": {
      T.drawPlan(chat, ev, true);
      const tasks = (Array.isArray(ev.tasks) ? ev.tasks : []) as Record<string, unknown>[];
      const now = tasks.findIndex((t) => t?.status === "in_progress");
      const open = now >= 0 ? now : tasks.findIndex((t) => t?.status !== "completed");
      T.setStatusPlan(chat, open >= 0 ? `Plan ${open + 1} of ${tasks.length} · ${str(tasks[open]?.task)}` : `All ${tasks.length} plan steps done`);
      break;
    }
    case "file_staged":
      T.setStatus(chat, `Preparing ${str(ev.path).split("/").pop()}`);
      break;
    case "file_written":
      T.drawFileCard(chat, ev, true);
      T.setStatus(chat, `Created ${str(ev.path).split("/").pop()}`);
      break;
    case "memory_updated": {
      const diff = str(ev.diff).split("\n").map((l) => l.replace(/^[-+] - /, "")).join(" → ");
      T.setStatus(chat, cut(`Updated project memory: ${diff}`, 160));
      break;
    }
    case "approval_requested":
      T.appendItem(chat, liveApproval(ev, cardHost(chat), chat.cardBodies.get(str(ev.id))), true);
      chat.pendingInteraction = true;
      T.setStatus(chat, "Waiting for your approval");
      break;
    case "question_asked": {
      const q = questionCard(ev, undefined, cardHost(chat));
      T.appendItem(chat, q.el, true);
      chat.pendingInteraction = true;
      T.setStatus(chat, "Waiting for your answer");
      break;
    }
    case "error": {
      T.drawErrorNotice(chat, ev, true);
      T.setStatus(chat, "Something interrupted the work");
      chat.statusFrozen = true;
      break;
    }
    case "turn_ended":
      T.drawTurnEnded(chat, ev, true);
      if (ev.reason === "complete" || ev.reason === "limit") T.flushSources(chat, true);
      T.setStatus(chat, "Finishing up");
      break;
  }
  follow(chat);
}

// Running turns -------------------------------------------------------------

interface Failed {
  text: string;
  attachments: Attachment[];
}

function setBusy(chat: ChatState, busy: boolean): void {
  chat.busy = busy;
  if (busy) chat.runStartedAt = Date.now();
  if (!busy) {
    chat.stopping = false;
    chat.container.classList.remove("stopping");
    chat.turnId = null;
    if (chat !== app.current) {
      chat.unread = true;
      chat.finishedUnseen = true;
    }
  }
  hooks.updateComposer();
  hooks.redrawSidebar();
}

function offerRetry(chat: ChatState, notice: HTMLElement, failed: Failed): void {
  chat.retryNotice?.querySelector(".retry")?.remove();
  chat.retryNotice = notice;
  const actions = notice.querySelector(".notice-actions") ?? notice;
  const b = document.createElement("button");
  b.type = "button";
  b.className = "button retry";
  b.textContent = "Retry";
  b.addEventListener("click", () => void act(() => retry(chat, failed, b)));
  actions.appendChild(b);
}

function removeRetry(chat: ChatState): void {
  chat.retryNotice?.querySelector(".retry")?.remove();
  chat.retryNotice = null;
}

export function chatTitleFrom(text: string): string {
  const t = text.replace(/\s+/g, " ").trim();
  if (!t) return "New chat";
  return Array.from(t).length > 60 ? Array.from(t).slice(0, 60).join("") + "…" : t;
}

function toastFailure(chat: ChatState, sentence: string): void {
  if (chat === app.current && chat.followLatest) return;
  const s = sentence.trim() ? cut(sentence, 200) : "unknown error";
  showToast(chat === app.current ? `This reply stopped: ${s}` : `The reply in “${cut(chat.title, 60)}” stopped: ${s}`);
}

export async function runTurn(chat: ChatState, text: string, attachments: Attachment[], opts: { retry?: boolean; task?: { id: string; name: string } } = {}): Promise<void> {
  const project = findProject(chat.projectId)?.project;
  if (!project || chat.busy) return;
  if (app.archivedProjects.has(project.id) || app.archivedChats.includes(chat.sessionId)) {
    app.archivedProjects.delete(project.id);
    app.archivedChats = app.archivedChats.filter((id) => id !== chat.sessionId);
    void app.state.write("tolvane.archived-project-ids", () => JSON.stringify([...app.archivedProjects])).catch(() => {});
    void app.state.write("tolvane.archived-chat-ids", () => JSON.stringify(app.archivedChats)).catch(() => {});
  }
  const wasNew = !chat.started;
  if (!chat.listed) {
    chat.listed = true;
    chat.title = chatTitleFrom(text);
    const entry = findProject(chat.projectId);
    if (entry) {
      const now = new Date().toISOString();
      entry.chats = [{ id: chat.sessionId, title: chat.title, started_at: now, last_active: now, last_seq: 0 }, ...(entry.chats ?? [])];
    }
  }
  for (const a of attachments) chat.fileRefs.add(a.path);
  noteTextRefs(chat, text);
  setBusy(chat, true);
  chat.taskCard = null;
  removeRetry(chat);
  if (opts.task) T.drawTaskNotice(chat, { type: "task_run_started", task_name: opts.task.name }, true);
  if (!opts.retry) T.drawUserMessage(chat, text, attachments, true);
  chat.followLatest = true;
  T.setStatus(chat, "Working with your project");
  follow(chat);
  if (wasNew) {
    // The unstarted chat's draft moves to its own key once it exists.
    app.drafts.delete(draftKey(chat.projectId, null));
    chat.started = true;
    saveDraft(chat);
  }
  hooks.redrawSidebar();
  try {
    await drive(chat, project.root, text, attachments, opts.task?.id ?? null, { text, attachments });
  } finally {
    setBusy(chat, false);
    await sendQueued(chat);
  }
}

// Steps 4 to 6 of a turn, shared by a new turn and a continuation.
async function drive(chat: ChatState, root: string, text: string, attachments: Attachment[], taskId: string | null, failed: Failed): Promise<void> {
  const consumer = new StreamConsumer((r) => drawLive(chat, r));
  const turnId = crypto.randomUUID();
  chat.turnId = turnId;
  chat.toolSteps = 0;
  chat.firstToolDrawn = false;
  const started = Date.now();
  let answer: unknown;
  try {
    answer = await invoke("run_turn", {
      root,
      projectId: chat.projectId,
      sessionId: chat.sessionId,
      turnId,
      text,
      attachments: attachments.map((a) => ({ path: a.path, sha256: a.sha256 })),
      model: null,
      taskId,
      onEvent: channel((m) => consumer.accept(m)),
    });
  } catch (e) {
    await T.closeAssistant(chat);
    T.removeStatus(chat);
    const n = T.drawErrorNotice(chat, { type: "error", kind: "turn_setup" }, true);
    offerRetry(chat, n.el, failed);
    console.error("run_turn failed: turn_setup", e);
    toastFailure(chat, n.sentence);
    return;
  }
  try {
    if (!isTurnAnswer(answer)) throw new Error("The reply's answer came back in a form Quenmoor can't read.");
    await consumer.catchUp(answer, (from) => invoke("chat_events", { projectId: chat.projectId, sessionId: chat.sessionId, from }));
  } finally {
    const types = new Set(consumer.records.map((r) => r.event.type));
    if (types.has("file_written") || types.has("memory_updated")) void hooks.reloadProject(chat.projectId).catch(() => {});
    await T.closeAssistant(chat);
    T.flushSources(chat, true);
    noteTextRefs(chat, consumer.records.map((r) => (r.event.type === "assistant_text" ? str(r.event.text) : "\n")).join(""));
    hooks.redrawPanel();
    T.removeStatus(chat);
    const ms = Date.now() - started;
    chat.lastRunMs = ms;
    T.addRunTimeNote(chat, ms, chat.toolSteps);
    const err = consumer.records.filter((r) => r.event.type === "error").pop();
    if (err) {
      const { sentence, retry } = errorSentence(err.event.kind);
      const notice = Array.from(chat.container.querySelectorAll<HTMLElement>(".error-notice")).pop();
      if (retry && notice) offerRetry(chat, notice, { text: "", attachments: [] });
      toastFailure(chat, sentence);
    }
    if (consumer.records.some((r) => (r.event.type === "tool_call" && r.event.name === "create_skill") || (r.event.type === "tool_result" && typeof (r.event.content as Record<string, unknown> | undefined)?.invoke_with === "string")))
      hooks.reloadSkills();
    void hooks.reloadChats(chat.projectId).catch(() => {});
  }
}

async function continueTurn(chat: ChatState): Promise<void> {
  const project = findProject(chat.projectId)?.project;
  if (!project) return;
  removeRetry(chat);
  T.setStatus(chat, "Continuing the work");
  await drive(chat, project.root, "", [], null, { text: "", attachments: [] });
}

// Sends the user's decision or answer on a card. Once the core has it, the
// card settles and the turn carries on behind it; a refused one leaves the
// card as it was (`reportHere`: its failure also goes to the toast).
async function settleCard(chat: ChatState, status: string, send: () => Promise<unknown>, reportHere: boolean): Promise<void> {
  setBusy(chat, true);
  T.setStatus(chat, status, status);
  try {
    await send();
    chat.pendingInteraction = false;
  } catch (e) {
    T.removeStatus(chat);
    setBusy(chat, false);
    if (reportHere) reportFailure(e);
    throw e;
  }
  void (async () => {
    try {
      await continueTurn(chat);
    } catch (e) {
      reportFailure(e);
    } finally {
      setBusy(chat, false);
      await sendQueued(chat).catch(reportFailure);
    }
  })();
}

function decide(chat: ChatState, id: string, approved: boolean, choice: unknown): Promise<void> {
  return settleCard(chat, "Quenmoor is continuing after your decision", () =>
    invoke("resolve_approval", { sessionId: chat.sessionId, id, approved, choice }), true);
}

function answer(chat: ChatState, id: string, answers: CardAnswers): Promise<void> {
  return settleCard(chat, "Quenmoor is continuing with your answer", () =>
    invoke("answer_question", { sessionId: chat.sessionId, id, answers }), false);
}

async function retry(chat: ChatState, failed: Failed, button: HTMLButtonElement): Promise<void> {
  if (chat.busy || chat.pendingInteraction) return;
  button.disabled = true;
  let stored = true;
  if (failed.text || failed.attachments.length) {
    stored = false;
    try {
      const all = await invoke<unknown>("chat_events", { projectId: chat.projectId, sessionId: chat.sessionId });
      const list = Array.isArray(all) ? (all as StreamRecord[]) : [];
      for (let i = list.length - 1; i >= 0; i--) {
        const ev = list[i]?.event as UiEvent | undefined;
        if (!ev) continue;
        if (ev.type === "turn_ended" && ev.reason === "complete") break;
        if (ev.type === "user_message") {
          const paths = Array.isArray(ev.attachments) ? ev.attachments.map((a: { path?: unknown }) => str(a?.path)) : [];
          stored = str(ev.text) === failed.text && JSON.stringify(paths) === JSON.stringify(failed.attachments.map((a) => a.path));
          break;
        }
      }
    } catch {
      stored = false;
    }
  }
  removeRetry(chat);
  await runTurn(chat, stored ? "" : failed.text, stored ? [] : failed.attachments, { retry: true });
}

export async function stop(chat: ChatState): Promise<void> {
  if (!chat.busy || !chat.turnId || chat.stopping) return;
  chat.stopping = true;
  chat.container.classList.add("stopping");
  T.setStatus(chat, "Stopping…");
  hooks.updateComposer();
  await invoke("cancel_turn", { turnId: chat.turnId });
}

export async function sendQueued(chat: ChatState): Promise<void> {
  if (chat.busy || chat.pendingInteraction || !chat.queuedMessages.length) return;
  const text = chat.queuedMessages.join("\n\n");
  chat.queuedMessages = [];
  const attachments = chat.pendingAttachments;
  chat.pendingAttachments = [];
  saveDraft(chat);
  hooks.updateComposer();
  await runTurn(chat, text, attachments);
}

// Sending from the composer.
export async function send(chat: ChatState, raw: string): Promise<void> {
  const text = raw.trim();
  if (chat.busy) {
    if (!text) return;
    chat.draft = "";
    chat.queuedMessages.push(text);
    saveDraft(chat);
    hooks.updateComposer();
    return;
  }
  if (!text && !chat.pendingAttachments.length) return;
  chat.draft = "";
  const attachments = chat.pendingAttachments;
  chat.pendingAttachments = [];
  saveDraft(chat);
  hooks.updateComposer();
  await runTurn(chat, text, attachments);
}

export function chatTitle(chat: ChatState): string {
  return shortText(chat.title, 60);
}

export function currentChatProject() {
  return currentProject();
}
