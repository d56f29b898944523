// The earlier items of a long transcript, kept in one block at its top.
// This webview lays a flex column out by visiting every item it holds
// whenever one of them changes, items skipped by content-visibility and
// held back included: under a 2,000-event chat each streamed update of a
// reply cost 8x what it costs under a short one. The block is a single item
// of the column in which nothing changed, so the column's layout steps over
// it at once; it is a column with the transcript's own gap, so nothing moves
// on screen when items go into it. The items keep their order, texts and
// elements (references held to cards and notices stay good).
import type { ChatState } from "../state/chat_state";

const BLOCK = "settled";
// How many items stay loose at the transcript's end: the turn going on and
// what fills the view.
export const LOOSE = 40;

export function settledBlock(container: Element): HTMLElement | null {
  const first = container.firstElementChild;
  return first instanceof HTMLElement && first.classList.contains(BLOCK) ? first : null;
}

// Every item of the transcript in order, the block's items in its place.
// Walked by siblings: it is listed at every scroll, and some DOMs list a
// long element's children in time that grows with the square of their count.
export function transcriptItems(container: Element): Element[] {
  const out: Element[] = [];
  const block = settledBlock(container);
  for (let el = block?.firstElementChild ?? null; el; el = el.nextElementSibling) out.push(el);
  for (let el = block ? block.nextElementSibling : container.firstElementChild; el; el = el.nextElementSibling) out.push(el);
  return out;
}

// Moves the earliest loose items into the block, `keep` left loose. Only
// once twice as many are loose: moving items lays the block out afresh, so
// it is done once in `keep` items rather than for each. The move stops at
// an item still changing in place (`live`), held back or the welcome.
export function settle(container: Element, live: (el: Element) => boolean, keep = LOOSE): void {
  let block = settledBlock(container);
  const loose: Element[] = [];
  for (let el = block ? block.nextElementSibling : container.firstElementChild; el; el = el.nextElementSibling) loose.push(el);
  if (loose.length < 2 * keep) return;
  const moving: Element[] = [];
  for (const el of loose.slice(0, loose.length - keep)) {
    if (live(el) || el.classList.contains("later") || el.classList.contains("welcome")) break;
    moving.push(el);
  }
  if (!moving.length) return;
  if (!block) {
    block = document.createElement("div");
    block.className = BLOCK;
    container.prepend(block);
  }
  block.append(...moving);
}

// Puts items before every other one (an older page of the chat).
export function prependItems(container: Element, nodes: Node[]): void {
  (settledBlock(container) ?? container).prepend(...nodes);
}

// The chat's finished items into its block; the items it changes in place
// through the container (status line, task card, retry notice) stay loose.
export function settleChat(chat: ChatState): void {
  settle(chat.container, (el) => el === chat.liveStatus || el === chat.taskCard || el === chat.retryNotice);
}
