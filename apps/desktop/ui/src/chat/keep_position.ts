// Keeps what the reader looks at in place while items of the transcript
// change height above it. Items away from the view are not laid out until
// they come near it (they stand at an estimated height until then), and
// this webview does no scroll anchoring of its own: without this, an item
// above the view taking its real height would push the text being read.
//
// The anchor is the first item that starts within the view (the item
// across the view's top when one fills the whole view); the view moves by as
// much as the anchor moved in the content. The item across the top is not
// the anchor while another starts in view: on a slow machine it may still
// stand at its estimated height, blank, when the reader is already reading
// what is under it, and its real height must not push that. Changes below
// the anchor (a streamed reply growing, an item arriving) move nothing, as
// before: following the latest item stays the follower's job.
//
// Heights come in any order, and whoever measures first lays them out: the
// resize observer, or a page put above. A page put above first has the view
// follow the anchor for what moved it since it was noted, so that no change
// is taken for the place to hold.

export interface Geometry {
  // Where the view's top is in the content, and moving it there.
  scrollTop: number;
  readonly clientHeight: number;
  // The items, in order, with their tops and heights in the content.
  items(): ArrayLike<Element>;
  top(el: Element): number;
  height(el: Element): number;
}

// The index of the first item whose bottom is below `viewTop` (the last
// one when none is); -1 for no items. Tops grow with the index.
export function firstBelow(count: number, bottom: (i: number) => number, viewTop: number): number {
  if (count === 0) return -1;
  let lo = 0;
  let hi = count - 1;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (bottom(mid) > viewTop) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}

// The anchor among `count` items: the first whose top is within the view
// from `viewTop` to `viewBottom`, or else the item across the view's top
// (the last one when every item is above it); -1 for no items.
export function anchorIndex(count: number, top: (i: number) => number, height: (i: number) => number, viewTop: number, viewBottom: number): number {
  const across = firstBelow(count, (k) => top(k) + height(k), viewTop);
  if (across < 0 || top(across) >= viewTop) return across;
  const next = across + 1;
  return next < count && top(next) < viewBottom ? next : across;
}

export class PositionKeeper {
  private anchor: Element | null = null;
  private anchorTop = 0;
  // The position this keeper set last, so that the scroll it causes is not
  // taken for the reader's.
  private setTo: number | null = null;

  constructor(private readonly view: Geometry) {}

  // Notes the anchor where the view is now: after each scroll and drawing.
  note(): void {
    const items = this.view.items();
    const from = this.view.scrollTop;
    const i = anchorIndex(items.length, (k) => this.view.top(items[k]), (k) => this.view.height(items[k]), from, from + this.view.clientHeight);
    this.anchor = i < 0 ? null : items[i];
    this.anchorTop = this.anchor ? this.view.top(this.anchor) : 0;
  }

  // After items changed height: the view follows its anchor, then notes the
  // anchor again. Answers how far the view moved.
  restore(): number {
    const a = this.anchor;
    let moved = 0;
    if (a && a.isConnected) {
      const now = this.view.top(a);
      const shift = now - this.anchorTop;
      // Followed before the view moves: a view that tells of its scroll at
      // once finds nothing left to follow.
      this.anchorTop = now;
      if (shift !== 0) {
        const before = this.view.scrollTop;
        this.view.scrollTop = before + shift;
        moved = this.view.scrollTop - before;
        if (moved !== 0) this.setTo = this.view.scrollTop;
      }
    }
    this.note();
    return moved;
  }

  // Whether a scroll event at `scrollTop` is this keeper's own move.
  ownScroll(scrollTop: number): boolean {
    const own = this.setTo !== null && Math.abs(scrollTop - this.setTo) < 1;
    this.setTo = null;
    return own;
  }
}

// Draws the last items of a transcript at once, as many as fill a view of
// `viewHeight` from the end, so that a chat opened at its latest item shows
// them in its first frame rather than at their estimated heights.
export function layOutEnd(container: Element, viewHeight: number): void {
  layOutUpFrom(container.lastElementChild, viewHeight);
}

// Draws `last` and the items before it at once, as many as fill
// `viewHeight`. Measured eight at a time: each measure lays the transcript
// out.
export function layOutUpFrom(last: Element | null, viewHeight: number): void {
  let el = last;
  let filled = 0;
  while (el && filled < viewHeight) {
    const batch: Element[] = [];
    for (; el && batch.length < 8; el = el.previousElementSibling) {
      // Items held back (reveal.ts) are drawn later, a frame at a time.
      if (el.classList.contains("later")) {
        el = null;
        break;
      }
      el.classList.add("laid-out");
      batch.push(el);
    }
    for (const b of batch) filled += b.getBoundingClientRect().height;
  }
}
