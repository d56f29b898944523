// The turn flow from the page's side: running a turn and drawing its records
// live, continuing it after a card, retrying, stopping, and sending what was
// typed while a reply ran.
import { app, findProject, hooks } from "../app/app";
import { act, channel, invoke, reportFailure } from "../app/core";
import { offer } from "../app/navigation";
import { cut } from "../lib/text";
import { draftKey, type Attachment } from "../state/drafts";
import { showToast } from "../ui/toast";
import type { CardAnswers } from "./card_model";
import { type CardHost, liveApproval, questionCard, webResearchOffer } from "./cards";
import type { ChatState } from "../state/chat_state";
import { follow, latestAway, newChat, noteRefs, noteTextRefs, reducedMotion, saveDraft, showChat, updateJump } from "./chat_view";
import { StreamConsumer, type StreamRecord, type UiEvent, isTurnAnswer } from "./consumer";
import { errorSentence, toolHeading } from "./tools";
import { GIVEN_BACK, NOT_FINISHED, NOT_SENT, type Stored, failureReason, givenBack, whatWasStored } from "./turn_failure";
import * as T from "./transcript";
import { noteDecisions } from "./window";

// Records that draw nothing, neither in history nor live.
export const SILENT = ["model_request_prepared", "file_staged", "memory_updated", "approval_resolved", "question_answered"];
const str = (v: unknown): string => (typeof v === "string" ? v : "");

// What a call's row says while its card waits.
export const WAITS_FOR_APPROVAL = "Waiting for your approval";
export const WAITS_FOR_ANSWER = "Waiting for your answer";

export function cardHost(chat: ChatState): CardHost {
  return {
    canAct: () => !chat.busy && !!findProject(chat.projectId),
    decide: (id, approved, choice) => decide(chat, id, approved, choice),
    answer: (id, answers) => answer(chat, id, answers),
    markQuestion: (text) => T.markQuestionRow(chat, text),
  };
}

// A successful result that found web research off offers to turn it on.
export function offerWebResearch(into: ChatState, ev: UiEvent, live: boolean): void {
  const content = ev.content as Record<string, unknown> | undefined;
  if (ev.ok === false || ev.is_error === true || !content || typeof content !== "object" || content.web_research !== "off") return;
  if (into.hiddenToolIds.has(str(ev.id))) return;
  const stored = app.state.stored("settings.web_research");
  T.appendItem(into, webResearchOffer(stored === "on", () => app.state.write("settings.web_research", () => "on")), live);
}

// Drawing live records ----------------------------------------------------

function drawLive(chat: ChatState, r: StreamRecord): void {
  const ev = r.event;
  chat.known.push(r);
  noteDecisions(chat, [r]);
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
      pinLatest(chat);
      T.appendItem(chat, liveApproval(ev, cardHost(chat), chat.cardBodies.get(str(ev.id))), true);
      T.announce(chat, `Approval required: ${str(ev.summary)}`);
      chat.pendingInteraction = true;
      T.markRowWaiting(chat, str(ev.id), WAITS_FOR_APPROVAL);
      T.setStatus(chat, "Waiting for your approval");
      break;
    case "question_asked": {
      const q = questionCard(ev, undefined, cardHost(chat));
      if (q.pending) pinLatest(chat);
      T.appendItem(chat, q.el, true);
      if (q.pending) T.announce(chat, "Quenmoor has a question for you.");
      chat.pendingInteraction = true;
      if (q.pending) T.markRowWaiting(chat, str(ev.id), WAITS_FOR_ANSWER);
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

// A card drawn live waits on the user in the chat's newest part: that part
// is never let go (its state is in the card's elements).
function pinLatest(chat: ChatState): void {
  const last = chat.parts[chat.parts.length - 1];
  if (last) last.pinned = true;
}

// Running turns -------------------------------------------------------------

interface Failed {
  text: string;
  attachments: Attachment[];
  // The message as drawn, marked when it never reached the store.
  drawn?: HTMLElement;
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

export function offerRetry(chat: ChatState, notice: HTMLElement, failed: Failed): void {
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
  // What the turn draws goes at the chat's end, which must be drawn.
  if (chat.newerAfter !== null) await latestAway.show(chat);
  chat.taskCard = null;
  removeRetry(chat);
  if (opts.task) T.drawTaskNotice(chat, { type: "task_run_started", task_name: opts.task.name }, true);
  const drawn = opts.retry ? undefined : T.drawUserMessage(chat, text, attachments, true);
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
    await drive(chat, project.root, text, attachments, opts.task?.id ?? null, { text, attachments, drawn });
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
    console.error("run_turn failed: turn_setup", e);
    await noteFailedRun(chat, e, failed, consumer.records.length > 0);
    return;
  }
  try {
    if (!isTurnAnswer(answer)) throw new Error("The reply's answer came back in a form Quenmoor can't read.");
    await consumer.catchUp(answer, (from) => invoke("chat_events", { projectId: chat.projectId, sessionId: chat.sessionId, from }));
  } finally {
    const types = new Set(consumer.records.map((r) => r.event.type));
    // A tool may write a file without a file_written record (a Word review
    // copy, a script's output): any call that ran reads the list again.
    if (types.has("file_written") || types.has("memory_updated") || consumer.records.some((r) => r.event.type === "tool_result" && r.event.ok !== false && r.event.is_error !== true))
      void hooks.reloadProject(chat.projectId).catch(() => {});
    await T.closeAssistant(chat);
    T.announce(chat, T.finishedReply(consumer.records.map((r) => r.event)));
    T.flushSources(chat, true);
    noteTextRefs(chat, consumer.records.map((r) => (r.event.type === "assistant_text" ? str(r.event.text) : "\n")).join(""));
    hooks.redrawPanel();
    T.removeStatus(chat);
    const ms = Date.now() - started;
    chat.lastRunMs = ms;
    T.addRunTimeNote(chat, ms, chat.toolSteps);
    const err = consumer.records.filter((r) => r.event.type === "error").pop();
    if (err) {
      const { sentence, retry } = errorSentence(err.event.kind, err.event.message);
      const notice = Array.from(chat.container.querySelectorAll<HTMLElement>(".error-notice")).pop();
      if (retry && notice) offerRetry(chat, notice, { text: "", attachments: [] });
      toastFailure(chat, sentence);
    }
    if (consumer.records.some((r) => (r.event.type === "tool_call" && r.event.name === "create_skill") || (r.event.type === "tool_result" && typeof (r.event.content as Record<string, unknown> | undefined)?.invoke_with === "string")))
      hooks.reloadSkills();
    void hooks.reloadChats(chat.projectId).catch(() => {});
  }
}

// run_turn failed. A reply that began has its message stored; otherwise the
// store is asked. What was not stored goes back to the composer, its drawn
// message marked, and the notice says so without Retry; what was stored
// gets the reason and Retry.
async function noteFailedRun(chat: ChatState, e: unknown, failed: Failed, began: boolean): Promise<void> {
  const reason = failureReason(e);
  const stored: Stored = began ? { message: true, chat: true } : await whatWasStored(chat.projectId, chat.sessionId, failed);
  if (!stored.message) {
    giveBack(chat, failed, stored.chat);
    T.drawFailureNotice(chat, [NOT_SENT, reason, GIVEN_BACK]);
    toastFailure(chat, `${NOT_SENT} ${reason}`);
    return;
  }
  const head = began ? NOT_FINISHED : errorSentence("turn_setup").sentence;
  offerRetry(chat, T.drawFailureNotice(chat, [head, reason]), failed);
  toastFailure(chat, `${head} ${reason}`);
}

// The unsent message goes back in front of whatever the composer holds now;
// a chat that never reached the store is unstarted again, so its draft is
// kept where the next start finds it.
function giveBack(chat: ChatState, failed: Failed, chatStored: boolean): void {
  if (failed.drawn) T.markNotSent(failed.drawn);
  const prompt = chat === app.current ? (document.getElementById("prompt") as HTMLTextAreaElement | null) : null;
  if (prompt) chat.draft = prompt.value;
  chat.draft = givenBack(failed.text, chat.draft);
  const held = new Set(chat.pendingAttachments.map((a) => a.path));
  chat.pendingAttachments = [...failed.attachments.filter((a) => !held.has(a.path)), ...chat.pendingAttachments];
  if (!chatStored && chat.started) {
    app.drafts.delete(draftKey(chat.projectId, chat.sessionId));
    chat.started = false;
  }
  saveDraft(chat);
  if (prompt) prompt.value = chat.draft;
  hooks.updateComposer();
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
  // The work goes on at the chat's end, which must be drawn.
  if (chat.newerAfter !== null) await latestAway.show(chat);
  T.setStatus(chat, status, status);
  try {
    await send();
    chat.pendingInteraction = false;
    T.markRowsResumed(chat);
    // The user just acted on the latest item: the reply that goes on stays
    // in view while it streams, unless they scroll away from it.
    chat.followLatest = true;
    updateJump();
    follow(chat);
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
  const stored = (await whatWasStored(chat.projectId, chat.sessionId, failed)).message;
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

offer({
  runTaskInChat: async (projectId, task) => {
    const chat = newChat(projectId);
    showChat(chat);
    await runTurn(chat, task.prompt, [], { task: { id: task.id, name: task.name } });
  },
});
