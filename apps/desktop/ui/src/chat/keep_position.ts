// Keeps what the reader looks at in place while items of the transcript
// change height above it. Items away from the view are not laid out until
// they come near it (they stand at an estimated height until then), and
// this webview does no scroll anchoring of its own: without this, an item
// above the view taking its real height would push the text being read.
//
// The anchor is the first item whose bottom is below the view's top; the
// view moves by as much as the anchor moved in the content. Changes below
// the anchor (a streamed reply growing, an item arriving) move nothing, as
// before: following the latest item stays the follower's job.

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
export function anchorIndex(count: number, bottom: (i: number) => number, viewTop: number): number {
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
    const i = anchorIndex(items.length, (k) => this.view.top(items[k]) + this.view.height(items[k]), this.view.scrollTop);
    this.anchor = i < 0 ? null : items[i];
    this.anchorTop = this.anchor ? this.view.top(this.anchor) : 0;
  }

  // After items changed height: the view follows its anchor, then notes the
  // anchor again. Answers how far the view moved.
  restore(): number {
    const a = this.anchor;
    let moved = 0;
    if (a && a.isConnected) {
      const shift = this.view.top(a) - this.anchorTop;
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
