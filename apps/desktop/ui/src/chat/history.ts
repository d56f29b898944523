// A chat drawn from its stored log: opening it, the newest page first, and
// the older pages put before it as the view nears its top.
import { app, findProject } from "../app/app";
import { invoke, reportFailure } from "../app/core";
import { offer } from "../app/navigation";
import { renderMarkdownMany } from "../lib/markdown";
import { type ChatState, newChatState } from "../state/chat_state";
import { followsAfterScroll, leftBehind, messages, noteRefs, noteTextRefs, position, saveDraft, scopeText, showChat, takeDraft, toEnd, updateJump } from "./chat_view";
import { liveApproval, questionCard, settledApproval } from "./cards";
import type { StreamRecord } from "./consumer";
import { PositionKeeper } from "./keep_position";
import { PAGE_SIZE, readPage, splitExchanges } from "./pages";
import { holdBack, holding, showHeld } from "./reveal";
import { prependItems, settleChat, transcriptItems } from "./settled";
import * as T from "./transcript";
import { SILENT, WAITS_FOR_ANSWER, WAITS_FOR_APPROVAL, cardHost, offerRetry, offerWebResearch } from "./turns";

const str = (v: unknown): string => (typeof v === "string" ? v : "");

export function bindScrolling(): void {
  const m = messages();
  position.keeper = new PositionKeeper({
    get scrollTop() {
      return m.scrollTop;
    },
    set scrollTop(v: number) {
      m.scrollTop = v;
    },
    get clientHeight() {
      return m.clientHeight;
    },
    items: () => (app.current ? transcriptItems(app.current.container) : []),
    top: (el) => el.getBoundingClientRect().top - m.getBoundingClientRect().top + m.scrollTop,
    height: (el) => el.getBoundingClientRect().height,
  });
  if (typeof ResizeObserver === "function") position.resized = new ResizeObserver(() => position.keeper?.restore());
  let last = 0;
  m.addEventListener("scroll", () => {
    const chat = app.current;
    if (!chat) return;
    const own = (position.keeper?.ownScroll(m.scrollTop) ?? false) || m.scrollTop === position.ownTop;
    position.keeper?.note();
    const welcome = !!chat.container.firstElementChild?.classList.contains("welcome");
    const up = !own && m.scrollTop < last - 1;
    last = m.scrollTop;
    const gap = m.scrollHeight - m.clientHeight - m.scrollTop;
    chat.followLatest = followsAfterScroll(chat.followLatest, { welcome, up, gap, own });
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
  prependItems(chat.container, Array.from(part.container.childNodes));
  m.scrollTop = m.scrollHeight - fromBottom;
  position.keeper?.note();
  return true;
}

// A chat off screen that holds more than its newest page (older ones read
// while scrolling up) is drawn again from that page alone, the others left to
// be read from the store again should it be scrolled up once more: a long
// chat read to its start holds thousands of items. One at work, waiting on
// the user, or showing a notice to retry is left as it is.
export function releaseOlderPages(chat: ChatState): void {
  if (chat === app.current || !chat.loaded || chat.busy || chat.stream || chat.pendingInteraction || chat.retryNotice || chat.taskCard || chat.loadingOlder) return;
  if (chat.known.length <= PAGE_SIZE) return;
  const newest = chat.known.slice(-PAGE_SIZE);
  drawHistory(chat, newest, newest[0].seq);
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
    if (all) settleChat(chat);
    if (chat !== app.current) return;
    position.keeper?.note();
    if (all) void loadOlderIfNeeded(chat);
  });
  if (chat === app.current) {
    toEnd(chat);
    position.keeper?.note();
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
          T.markRowWaiting(into, id, WAITS_FOR_APPROVAL);
          chat.pendingInteraction = true;
        }
        break;
      }
      case "question_asked": {
        const q = questionCard(ev, answers.get(str(ev.id)), cardHost(chat));
        T.appendItem(into, q.el, false);
        if (q.pending) {
          chat.pendingInteraction = true;
          T.markRowWaiting(into, str(ev.id), WAITS_FOR_ANSWER);
        }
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

leftBehind.release = releaseOlderPages;
offer({ openChat });
