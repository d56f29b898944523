// A long history opened at its end shows its last items in the first frame
// and the rest a few frames later, newest first. This webview styles every
// element put in the document, even one it will not lay out, so a
// 2,000-event history would otherwise be styled whole before anything of it
// is drawn. The items held back stay in the document, in order, with their
// texts (`display: none` until shown: not styled, laid out, found, focused
// nor read aloud meanwhile); while any is held, the view's distance from its
// end is kept as they are shown.

// How many of a history's last items are shown with it: more than fill a
// tall window, at the least height an item takes.
export const SHOWN_AT_ONCE = 40;
// How many held items are shown in each later frame: each such frame lays
// the whole column out again, so a few large steps cost less in all than
// many small ones (2,000 events: 4 frames of 500 took about 40% less than
// 13 of 150, in the ui_render bench's breakdown).
export const SHOWN_PER_FRAME = 500;

const HELD = "later";

interface Held {
  items: Element[];
  done: Promise<void>;
  finish: () => void;
}

const held = new WeakMap<Element, Held>();

const nextFrame = (f: () => void): void => {
  if (typeof requestAnimationFrame === "function") requestAnimationFrame(f);
  else setTimeout(f, 16);
};

// Holds back all but the last `keep` items of `container` and shows them a
// frame at a time; `shown` runs after each frame's items are shown (`all`
// once none is held). A later call for the same container replaces this one
// (the container was drawn afresh: what it held is gone).
export function holdBack(container: Element, shown: (all: boolean) => void, keep = SHOWN_AT_ONCE): void {
  held.get(container)?.finish();
  held.delete(container);
  const count = container.childElementCount - keep;
  if (count <= 0) return;
  // Walked by siblings, as the transcript's items are listed elsewhere.
  const items: Element[] = [];
  for (let el = container.firstElementChild; el && items.length < count; el = el.nextElementSibling) items.push(el);
  for (const el of items) el.classList.add(HELD);
  let finish = () => {};
  const done = new Promise<void>((resolve) => (finish = resolve));
  const h: Held = { items, done, finish };
  held.set(container, h);
  const step = () => {
    if (held.get(container) !== h) return;
    // Away from the document, showing costs nothing: all at once.
    const n = container.isConnected ? SHOWN_PER_FRAME : h.items.length;
    showSome(container, h, n);
    shown(!h.items.length);
    if (h.items.length) nextFrame(step);
  };
  // From the frame after the first: the first draws what is shown at once.
  nextFrame(() => nextFrame(step));
}

// Whether some of the container's items are still held back.
export function holding(container: Element): boolean {
  return (held.get(container)?.items.length ?? 0) > 0;
}

// Resolves once every held item of the container is shown.
export function allShown(container: Element): Promise<void> {
  return held.get(container)?.done ?? Promise.resolve();
}

// Shows every held item now (before the container is drawn afresh, or when
// an older page is put before them).
export function showHeld(container: Element): void {
  const h = held.get(container);
  if (h) showSome(container, h, h.items.length);
}

// Shows the newest `n` held items, the view kept as far from the end as it was.
function showSome(container: Element, h: Held, n: number): void {
  const view = container.isConnected ? container.parentElement : null;
  const fromEnd = view ? view.scrollHeight - view.scrollTop : 0;
  for (let k = 0; k < n && h.items.length; k++) h.items.pop()!.classList.remove(HELD);
  if (view) view.scrollTop = view.scrollHeight - fromEnd;
  if (!h.items.length) {
    if (held.get(container) === h) held.delete(container);
    h.finish();
  }
}
