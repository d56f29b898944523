// The view of a long chat holds a few pages around what is being read, not
// all that was read of it: reading up a chat lets go of the pages far below
// the view, and reading back down lets go of those far above, each read again
// from the store when the reader comes back to it. A 2,000-event chat read
// to its top used to hold every event's elements at once.
import type { ChatState } from "../state/chat_state";
import type { StreamRecord } from "./consumer";
import { PAGE_SIZE } from "./pages";
import { settledBlock, transcriptItems } from "./settled";

// How many records stay drawn, at most (a page more while one is drawn
// before the farthest goes). A page of 200 events is many screens (some 65
// exchanges); three keep a whole page on either side of the one being read,
// so reading on in either direction finds the next page drawn long before
// reaching it and scrolling stays smooth, while what the view holds no
// longer grows with the chat.
export const DRAWN_AT_MOST = 3 * PAGE_SIZE;
// How near the top (or the end) of what is drawn the view may come before
// the page before (or after) is asked for, so that it is usually drawn
// before the reader reaches it.
export const READ_MARGIN = 600;
// Nothing nearer the view than two of its heights is let go, whatever the
// count (the reader may be on their way there), nor nearer than twice the
// reading margin, so that what goes is not asked for again at once.
function far(view: View): number {
  return Math.max(2 * view.clientHeight, 2 * READ_MARGIN);
}

export interface View {
  scrollTop: number;
  readonly scrollHeight: number;
  readonly clientHeight: number;
  // An item's top in the content.
  top(el: Element): number;
}

export function drawnCount(chat: ChatState): number {
  return chat.known.length - chat.held.length;
}

// Notes a page start the store answered (or asked with): any page can be
// read again as the page that ends there.
export function addCursor(chat: ChatState, seq: number | null): void {
  if (seq === null) return;
  const c = chat.cursors;
  let i = c.length;
  while (i > 0 && c[i - 1] > seq) i--;
  if (c[i - 1] !== seq) c.splice(i, 0, seq);
}

// The cursor to ask for the page that holds the first record after `after`:
// the first page start above it, or null for the chat's newest page.
export function pageEndAfter(chat: ChatState, after: number): number | null {
  return chat.cursors.find((c) => c > after + 1) ?? null;
}

// Every decision and answer among the records, kept by card id.
export function noteDecisions(chat: ChatState, records: StreamRecord[]): void {
  for (const r of records) {
    const id = typeof r.event.id === "string" ? r.event.id : "";
    if (r.event.type === "approval_resolved") chat.decided.set(id, r.event.approved === true);
    if (r.event.type === "question_answered") chat.answered.set(id, r.event.answers ?? {});
  }
}

// Whether the chat's end is in use: a turn drawing, its status line, a
// notice offering Retry. Then nothing at the end is let go.
function endInUse(chat: ChatState): boolean {
  return chat.busy || !!chat.stream || !!chat.liveStatus || !!chat.retryNotice;
}

function removeItems(chat: ChatState, items: Element[]): void {
  for (const el of items) el.remove();
  const block = settledBlock(chat.container);
  if (block && !block.firstElementChild) block.remove();
  if (chat.taskCard && !chat.container.contains(chat.taskCard)) chat.taskCard = null;
}

// Whether the reader's selection takes in any of the items: what they are
// about to copy is not let go under them.
function holdsSelection(items: Element[]): boolean {
  const sel = typeof document.getSelection === "function" ? document.getSelection() : null;
  if (!sel || sel.isCollapsed || !sel.rangeCount) return false;
  const range = sel.getRangeAt(0);
  return items.some((el) => range.intersectsNode(el));
}

// The items of the parts from `k` on, and of those before it.
function splitItems(chat: ChatState, k: number): { before: Element[]; from: Element[] } {
  const items = transcriptItems(chat.container);
  const first = chat.parts.slice(k).find((p) => p.el)?.el;
  const at = first ? items.indexOf(first) : items.length;
  return { before: items.slice(0, at), from: items.slice(at) };
}

// Lets go of the drawn pages far below the view, newest first, while more
// than the bound is drawn. Their records are read again from the store when
// the reader comes back down (`newerAfter`); the chat's newest records are
// kept aside for going back to the latest at once.
export function letGoBelow(chat: ChatState, view: View): void {
  if (endInUse(chat) || view.clientHeight <= 0) return;
  while (drawnCount(chat) > DRAWN_AT_MOST && chat.parts.length > 1) {
    const part = chat.parts[chat.parts.length - 1];
    if (part.pinned) return;
    if (part.el && view.top(part.el) < view.scrollTop + view.clientHeight + far(view)) return;
    const going = splitItems(chat, chat.parts.length - 1).from;
    if (holdsSelection(going)) return;
    if (chat.newerAfter === null) chat.latest = chat.known.slice(-PAGE_SIZE);
    removeItems(chat, going);
    chat.parts.pop();
    chat.known = chat.known.filter((r) => r.seq < part.first);
    chat.newerAfter = part.first - 1;
    chat.heldBelow = [];
  }
}

// Lets go of the drawn pages far above the view, oldest first, while more
// than the bound is drawn, the reading position kept. They are read again
// as older pages (`olderThan`) when the reader goes back up.
export function letGoAbove(chat: ChatState, view: View): void {
  if (view.clientHeight <= 0) return;
  while (drawnCount(chat) > DRAWN_AT_MOST && chat.parts.length > 1) {
    const [part, next] = chat.parts;
    if (part.pinned) return;
    if (next.el && view.top(next.el) > view.scrollTop - far(view)) return;
    const going = splitItems(chat, 1).before;
    if (holdsSelection(going)) return;
    const fromBottom = view.scrollHeight - view.scrollTop;
    removeItems(chat, going);
    chat.parts.shift();
    view.scrollTop = view.scrollHeight - fromBottom;
    chat.known = chat.known.filter((r) => r.seq >= next.first);
    chat.held = [];
    chat.olderThan = next.first;
    chat.olderFailed = false;
    addCursor(chat, next.first);
  }
}
