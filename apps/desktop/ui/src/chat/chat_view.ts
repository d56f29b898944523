// The chat view: each chat's state, the cache of the chats held, drafts, the
// chat on screen and its following of the latest item.
import { app, currentProject, findProject, hooks } from "../app/app";
import { offer } from "../app/navigation";
import { filesInText, refsOfRecord } from "../lib/file_refs";
import { shortText } from "../lib/text";
import { showToast } from "../ui/toast";
import { DRAFTS_KEY, DraftsTooLarge, draftKey, parseDrafts, storedDraftsText } from "../state/drafts";
import { type ChatState, newChatState } from "../state/chat_state";
import type { UiEvent } from "./consumer";
import { type PositionKeeper, layOutEnd } from "./keep_position";
import * as T from "./transcript";

const CACHE = 6;
const str = (v: unknown): string => (typeof v === "string" ? v : "");

export function reducedMotion(): boolean {
  return typeof matchMedia === "function" && matchMedia("(prefers-reduced-motion: reduce)").matches;
}

export function messages(): HTMLElement {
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
  void app.state.writeCoalesced(DRAFTS_KEY, () => storedDraftsText(app.drafts)).catch((e) => {
    if (e instanceof DraftsTooLarge) showToast(e.message);
  });
}

// Takes the stored drafts in; an unreadable set is kept as it stands and no
// draft is written over it until it reads.
export function restoreDrafts(stored: string | null): void {
  const drafts = parseDrafts(stored);
  if (!drafts) throw new Error("Your stored drafts couldn't be read. They are kept as they were, and new drafts aren't saved until they can be.");
  app.drafts = drafts;
  app.draftsLoaded = true;
}

export function takeDraft(chat: ChatState): void {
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

// A chat held off screen keeps what a reader sees first on coming back, not
// all that was read of it: a while after it left the screen, the history
// view (which puts this entry here) lets go of the older pages drawn above
// its newest. Rapid switching back and forth redraws nothing.
export const leftBehind = { afterMs: 10_000, release: (_chat: ChatState): void => {} };

// A chat read far up has let go of its newest records' items (window.ts);
// what draws at its end (a turn sent) has it drawn at its latest item first
// (the history view puts this entry here).
export const latestAway = { show: async (_chat: ChatState): Promise<void> => {} };

function releaseLater(chat: ChatState): void {
  setTimeout(() => {
    if (chat !== app.current && app.chats.get(chat.sessionId) === chat) leftBehind.release(chat);
  }, leftBehind.afterMs);
}

export function showChat(chat: ChatState): void {
  const prompt = document.getElementById("prompt") as HTMLTextAreaElement | null;
  const m = messages();
  const leaving = app.current;
  if (leaving && leaving !== chat) {
    leaving.scrollTop = m.scrollTop;
    if (prompt) leaving.draft = prompt.value;
    releaseLater(leaving);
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
  position.keeper?.note();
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
// scrolling up lets go of it, and so does any scroll that stops 72 px or more
// above the end, unless it is the view's own scroll (keeping the reading
// position, or stepping towards a tall item that just arrived) while it
// follows. At the end (gap at most one pixel, as after the content shrank
// under a view at the bottom) the chat always follows.
export function followsAfterScroll(was: boolean, s: { welcome: boolean; up: boolean; gap: number; own?: boolean }): boolean {
  if (s.welcome || s.gap <= 1) return true;
  if (s.up) return false;
  return s.gap < 72 || (was && s.own === true);
}

// The reading position of the chat on screen, kept while items above the
// view take their real heights (set once the messages are bound).
// `ownTop`: where the follower's own last scroll put the view (a jump to the
// end, or a step of its smooth scroll); a scroll that lands there is the
// view's own, one that lands anywhere else the reader's.
export const position = {
  keeper: null as PositionKeeper | null,
  resized: null as ResizeObserver | null,
  ownTop: -1,
};

function watchTranscript(container: HTMLElement): void {
  position.resized?.disconnect();
  position.resized?.observe(container);
  position.resized?.observe(messages());
}

// The chat on screen at its latest item, the items filling the view drawn.
export function toEnd(chat: ChatState): void {
  const m = messages();
  if (chat === app.current) layOutEnd(chat.container, m.clientHeight);
  position.ownTop = Math.max(0, m.scrollHeight - m.clientHeight);
  m.scrollTop = m.scrollHeight;
}

// Keeps the chat on screen at its latest item while it follows.
export function follow(chat: ChatState): void {
  if (chat !== app.current || !chat.followLatest) return;
  const m = messages();
  if (reducedMotion()) {
    position.ownTop = Math.max(0, m.scrollHeight - m.clientHeight);
    m.scrollTop = m.scrollHeight;
    return;
  }
  const stepFrame = () => {
    if (chat !== app.current || !chat.followLatest) return;
    const gap = m.scrollHeight - m.clientHeight - m.scrollTop;
    if (gap <= 0) return;
    const step = Math.max(Math.min(12, Math.max(1, Math.round(gap / 4))), gap - 120);
    // Noted before the scroll: the scroll's event may come at once.
    position.ownTop = Math.min(m.scrollTop + step, m.scrollHeight - m.clientHeight);
    m.scrollTop += step;
    requestAnimationFrame(stepFrame);
  };
  requestAnimationFrame(stepFrame);
}

// The files a record refers to join the chat's references (its text is
// looked at once whole: a name may span two pieces of a streamed reply).
export function noteRefs(chat: ChatState, ev: UiEvent): void {
  for (const ref of refsOfRecord(ev)) chat.fileRefs.add(ref);
  if (ev.type === "user_message") noteTextRefs(chat, str(ev.text));
}

export function noteTextRefs(chat: ChatState, text: string): void {
  const files = findProject(chat.projectId)?.project.files ?? [];
  for (const f of filesInText(text, files)) chat.fileRefs.add(f);
}

export function chatTitle(chat: ChatState): string {
  return shortText(chat.title, 60);
}

export function currentChatProject() {
  return currentProject();
}

offer({ startChat: (projectId) => showChat(newChat(projectId)) });
