// A chat drawn from its stored log: opening it, the newest page first, and
// the older pages put before it as the view nears its top.
import { app, findProject } from "../app/app";
import { invoke, reportFailure } from "../app/core";
import { offer } from "../app/navigation";
import { renderMarkdownMany } from "../lib/markdown";
import { type ChatState, newChatState } from "../state/chat_state";
import { followsAfterScroll, latestAway, leftBehind, messages, noteRefs, noteTextRefs, position, saveDraft, scopeText, showChat, takeDraft, toEnd, updateJump } from "./chat_view";
import { liveApproval, questionCard, settledApproval } from "./cards";
import type { StreamRecord } from "./consumer";
import { type Geometry, PositionKeeper, layOutUpFrom } from "./keep_position";
import { PAGE_SIZE, type Page, readPage, splitExchanges, splitLastExchange } from "./pages";
import { holdBack, holding, showHeld } from "./reveal";
import { prependItems, settleChat, transcriptItems } from "./settled";
import { READ_MARGIN, type View, addCursor, letGoAbove, letGoBelow, noteDecisions, pageEndAfter } from "./window";
import * as T from "./transcript";
import { SILENT, WAITS_FOR_ANSWER, WAITS_FOR_APPROVAL, cardHost, offerRetry, offerWebResearch } from "./turns";

const str = (v: unknown): string => (typeof v === "string" ? v : "");

export function bindScrolling(): void {
  const m = messages();
  position.keeper = new PositionKeeper(messagesView());
  if (typeof ResizeObserver === "function") {
    position.resized = new ResizeObserver((entries) => {
      const chat = app.current;
      // The view itself changed height (the window was resized): a chat
      // that follows its latest item stays at it. Otherwise, and for the
      // transcript's own changes, what is read stays where it was.
      if (chat?.followLatest && entries.some((e) => e.target === m)) {
        toEnd(chat);
        position.keeper?.note();
      } else {
        position.keeper?.restore();
      }
    });
  }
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
    // With the chat's newest records let go, the end of what is drawn is
    // not its latest item.
    chat.followLatest = chat.newerAfter === null && followsAfterScroll(chat.followLatest, { welcome, up, gap, own });
    updateJump();
    if (m.scrollTop < READ_MARGIN) void loadOlderIfNeeded(chat);
    if (gap < READ_MARGIN) void loadNewerIfNeeded(chat);
  });
  document.getElementById("jumpLatest")!.addEventListener("click", async () => {
    const chat = app.current;
    if (!chat) return;
    await backToLatest(chat);
    if (chat !== app.current) return;
    chat.followLatest = true;
    toEnd(chat);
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
  chat.decided.clear();
  chat.answered.clear();
  drawHistory(chat, page.events, page.before);
  chat.loaded = true;
  if (chat === app.current) showChat(chat);
  await loadOlderIfNeeded(chat);
}

const UNREADABLE = "The chat's events came back in a form Quenmoor can't read.";

// Reads older pages while the chat on screen is scrolled near its top (or
// too short to scroll) and its start is not drawn yet.
export async function loadOlderIfNeeded(chat: ChatState): Promise<void> {
  let read = false;
  // Items held back are above the view too: the page before is asked for
  // once they are shown (see drawHistory).
  while (chat === app.current && chat.loaded && chat.olderThan !== null && !chat.loadingPage && !chat.olderFailed && !holding(chat.container)) {
    if (messages().scrollTop >= READ_MARGIN) break;
    chat.loadingPage = true;
    read = true;
    try {
      if (!(await loadOlder(chat))) return;
    } catch (e) {
      // Not asked again until the chat is drawn afresh: a scroll must not
      // repeat a failing read at every step.
      chat.olderFailed = true;
      reportFailure(e);
      return;
    } finally {
      chat.loadingPage = false;
    }
  }
  // A scroll the other way while the page was read found it busy.
  if (read) void loadNewerIfNeeded(chat);
}

// Reads the newer pages let go (window.ts) again while the chat on screen is
// scrolled near the end of what is drawn.
export async function loadNewerIfNeeded(chat: ChatState): Promise<void> {
  let read = false;
  while (chat === app.current && chat.loaded && chat.newerAfter !== null && !chat.loadingPage && !holding(chat.container)) {
    const m = messages();
    if (m.scrollHeight - m.clientHeight - m.scrollTop >= READ_MARGIN) break;
    chat.loadingPage = true;
    read = true;
    try {
      if (!(await loadNewer(chat))) return;
    } catch (e) {
      // Reading down again is asked by the next scroll, not by a loop.
      reportFailure(e);
      return;
    } finally {
      chat.loadingPage = false;
    }
  }
  if (read) void loadOlderIfNeeded(chat);
}

// The chat's scroller as the window of pages and the position keeper see
// it: where it is, how tall, and where the transcript's items stand in it.
function messagesView(): View & Geometry {
  const m = messages();
  return {
    items: () => (app.current ? transcriptItems(app.current.container) : []),
    height: (el) => el.getBoundingClientRect().height,
    get scrollTop() {
      return m.scrollTop;
    },
    set scrollTop(v: number) {
      m.scrollTop = v;
    },
    get scrollHeight() {
      return m.scrollHeight;
    },
    get clientHeight() {
      return m.clientHeight;
    },
    top: (el) => el.getBoundingClientRect().top - m.getBoundingClientRect().top + m.scrollTop,
  };
}

function readChatPage(chat: ChatState, before: number | null): Promise<Page | null> {
  const args: Record<string, unknown> = { projectId: chat.projectId, sessionId: chat.sessionId, limit: PAGE_SIZE };
  if (before !== null) args.before = before;
  return invoke<unknown>("chat_events", args).then(readPage);
}

// One older page put before what is drawn, the reading position kept, and
// the pages far below let go. False when it was not drawn because the chat
// left the screen or was drawn again.
async function loadOlder(chat: ChatState): Promise<boolean> {
  const counter = chat.loadCounter;
  const asked = chat.olderThan;
  const page = await readChatPage(chat, asked);
  // Only on screen can the drawn height be measured to keep the position.
  if (counter !== chat.loadCounter || chat !== app.current) return false;
  if (!page) throw new Error(UNREADABLE);
  addCursor(chat, asked);
  addCursor(chat, page.before);
  const first = chat.known[0]?.seq ?? Infinity;
  const older = page.events.filter((r) => r.seq < first);
  noteDecisions(chat, older);
  chat.known = [...older, ...chat.known];
  const { head, whole } = splitExchanges([...older, ...chat.held], page.before === null);
  chat.held = head;
  chat.olderThan = page.before;
  if (!whole.length) return true;
  const part = newChatState(chat.projectId, chat.sessionId);
  const drawn = drawRecords(chat, part, whole);
  mergePart(chat, part);
  showHeld(chat.container);
  const el = part.container.firstElementChild;
  const m = messages();
  const fromBottom = m.scrollHeight - m.scrollTop;
  const nearest = part.container.lastElementChild;
  prependItems(chat.container, Array.from(part.container.childNodes));
  // The items put just above the view take their real heights before the
  // position is set: one left at its estimated height would take its own
  // in the next frame, partly in view, and push what is read down (the
  // keeper holds an item's top, not its bottom).
  layOutUpFrom(nearest, m.clientHeight);
  m.scrollTop = m.scrollHeight - fromBottom;
  const top = chat.parts[0];
  if (!el && top) top.first = whole[0].seq;
  else chat.parts.unshift({ first: whole[0].seq, el, pinned: drawn.waiting });
  letGoBelow(chat, messagesView());
  position.keeper?.note();
  return true;
}

// The page after what is drawn read again and put after it, and the pages
// far above let go, the reading position kept. The page is the one the
// store answered before ending at the next page start known: every record
// after what is drawn is read, in order, once.
async function loadNewer(chat: ChatState): Promise<boolean> {
  const counter = chat.loadCounter;
  const after = chat.newerAfter!;
  const end = pageEndAfter(chat, after);
  const page = await readChatPage(chat, end);
  if (counter !== chat.loadCounter || chat !== app.current || chat.newerAfter !== after) return false;
  if (!page) throw new Error(UNREADABLE);
  addCursor(chat, page.before);
  // A page that does not reach back to what is drawn (the chat's steps
  // changed since) is asked again from its own start.
  if (page.before !== null && page.before > after + 1) return true;
  const newer = page.events.filter((r) => r.seq > after && (end === null || r.seq < end));
  noteDecisions(chat, newer);
  const atEnd = end === null;
  const { whole, tail } = splitLastExchange([...chat.heldBelow, ...newer], atEnd);
  chat.heldBelow = tail;
  chat.newerAfter = atEnd ? null : end - 1;
  if (atEnd) chat.latest = null;
  if (!whole.length) return true;
  const part = newChatState(chat.projectId, chat.sessionId);
  const drawn = drawRecords(chat, part, whole);
  if (atEnd) {
    T.flushSources(part, false);
    if (drawn.lastError?.retry && part.container.lastElementChild === drawn.lastError.el) offerRetry(chat, drawn.lastError.el, { text: "", attachments: [] });
    chat.taskCard = part.taskCard;
  }
  mergePart(chat, part);
  chat.known = [...chat.known, ...whole];
  const el = part.container.firstElementChild;
  chat.container.append(...Array.from(part.container.childNodes));
  if (el) chat.parts.push({ first: whole[0].seq, el, pinned: drawn.waiting });
  letGoAbove(chat, messagesView());
  settleChat(chat);
  position.keeper?.note();
  return true;
}

// What a part drawn apart gathered that answers to the chat itself.
function mergePart(chat: ChatState, part: ChatState): void {
  for (const id of part.hiddenToolIds) chat.hiddenToolIds.add(id);
  for (const [id, body] of part.cardBodies) if (!chat.cardBodies.has(id)) chat.cardBodies.set(id, body);
}

// Draws the chat's end again when its newest records were let go while it
// was read far up: at once from the newest records kept aside, as on
// opening the chat; or, while a card drawn above waits on the user (its
// state is in its elements), by reading every page from there down again.
export async function backToLatest(chat: ChatState): Promise<void> {
  if (chat.newerAfter === null) return;
  if (chat.parts.some((p) => p.pinned) && chat === app.current) {
    while (chat.loadingPage) await new Promise((r) => setTimeout(r, 16));
    chat.loadingPage = true;
    try {
      while (chat.newerAfter !== null && (await loadNewer(chat)));
    } catch (e) {
      reportFailure(e);
    } finally {
      chat.loadingPage = false;
    }
    if (chat.newerAfter === null) return;
  }
  const newest = chat.latest ?? [];
  chat.loadCounter++;
  chat.loadingPage = false;
  drawHistory(chat, newest, newest.length ? newest[0].seq : null);
}

// A chat off screen that holds more than its newest page (older ones read
// while scrolling up) is drawn again from that page alone, the others left to
// be read from the store again should it be scrolled up once more: a long
// chat read to its start holds thousands of items. One at work, waiting on
// the user, or showing a notice to retry is left as it is.
export function releaseOlderPages(chat: ChatState): void {
  if (chat === app.current || !chat.loaded || chat.busy || chat.stream || chat.pendingInteraction || chat.retryNotice || chat.taskCard || chat.loadingPage) return;
  if (chat.newerAfter !== null) return void backToLatest(chat);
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
  chat.parts = [];
  chat.newerAfter = null;
  chat.heldBelow = [];
  chat.latest = null;
  addCursor(chat, olderThan);
  noteDecisions(chat, records);
  const { head, whole } = splitExchanges(records, olderThan === null);
  chat.held = head;
  const { lastError, waiting } = drawRecords(chat, chat, whole);
  const first = chat.container.firstElementChild;
  if (whole.length) chat.parts.push({ first: whole[0].seq, el: first, pinned: waiting });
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
// chat's own, or a fresh one whose items go before or after what is drawn.
// Cards answer to `chat` and look up their decisions among all it has read.
// Answers the last error notice drawn (while no message came after it) and
// whether a card was drawn waiting on the user.
function drawRecords(chat: ChatState, into: ChatState, records: StreamRecord[]): { lastError: { el: HTMLElement; retry: boolean } | null; waiting: boolean } {
  const decisions = chat.decided;
  const answers = chat.answered;
  let waiting = false;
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
          waiting = true;
        }
        break;
      }
      case "question_asked": {
        const q = questionCard(ev, answers.get(str(ev.id)), cardHost(chat));
        T.appendItem(into, q.el, false);
        if (q.pending) {
          chat.pendingInteraction = true;
          waiting = true;
          T.markRowWaiting(into, str(ev.id), WAITS_FOR_ANSWER);
        }
        break;
      }
      case "error": {
        const n = T.drawErrorNotice(into, ev, false);
        lastError = { el: n.el, retry: n.retry };
        break;
      }
      case "unreadable":
        T.drawUnreadable(into, ev);
        break;
      case "turn_ended":
        T.drawTurnEnded(into, ev, false);
        if (ev.reason === "complete" || ev.reason === "limit") T.flushSources(into, false);
        if (turnStart !== null && Number.isFinite(at)) T.addRunTimeNote(into, at - turnStart, steps);
        turnStart = null;
        break;
    }
  }
  flushText();
  return { lastError, waiting };
}

leftBehind.release = releaseOlderPages;
latestAway.show = backToLatest;
offer({ openChat });
