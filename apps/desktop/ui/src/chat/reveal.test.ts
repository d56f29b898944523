// Holding back the older items of a long history for a few frames: which
// are held, the order they come back in, the view kept at its distance from
// the end, and a container drawn afresh or away from the document.
import { beforeEach, describe, expect, it } from "vitest";
import { SHOWN_PER_FRAME, allShown, holdBack, holding, showHeld } from "./reveal";
import { freshPage } from "./test_page";

const frame = () => new Promise<void>((resolve) => requestAnimationFrame(() => resolve()));

// A scrolling view over a container of `n` items, each 10px tall when shown.
function column(n: number) {
  const view = document.createElement("section");
  const container = document.createElement("div");
  for (let i = 0; i < n; i++) {
    const el = document.createElement("div");
    el.textContent = `item ${i}`;
    container.appendChild(el);
  }
  view.appendChild(container);
  document.body.appendChild(view);
  let top = 0;
  const height = () => Array.from(container.children).filter((e) => !e.classList.contains("later")).length * 10;
  Object.defineProperty(view, "scrollHeight", { get: height });
  Object.defineProperty(view, "scrollTop", { get: () => top, set: (v: number) => (top = Math.max(0, Math.min(v, height()))) });
  return { view, container, items: Array.from(container.children) };
}

const heldOf = (items: Element[]) => items.filter((e) => e.classList.contains("later"));

beforeEach(() => freshPage());

describe("holdBack", () => {
  it("holds all but the last items, then shows them newest first, a frame at a time", async () => {
    const { container, items } = column(40 + 2 * SHOWN_PER_FRAME + 5);
    const calls: boolean[] = [];
    holdBack(container, (all) => calls.push(all), 40);
    expect(heldOf(items)).toEqual(items.slice(0, 2 * SHOWN_PER_FRAME + 5));
    expect(holding(container)).toBe(true);
    // Nothing more in the first frame.
    await frame();
    expect(heldOf(items).length).toBe(2 * SHOWN_PER_FRAME + 5);
    await frame();
    expect(heldOf(items)).toEqual(items.slice(0, SHOWN_PER_FRAME + 5));
    await allShown(container);
    expect(heldOf(items)).toEqual([]);
    expect(holding(container)).toBe(false);
    expect(calls).toEqual([false, false, true]);
    // Texts and order were the document's all along.
    expect(container.textContent).toBe(items.map((_, i) => `item ${i}`).join(""));
  });

  it("keeps the view as far from the end as it was", async () => {
    const { view, container } = column(40 + SHOWN_PER_FRAME);
    holdBack(container, () => {}, 40);
    view.scrollTop = 400 - 100 - 30;
    await allShown(container);
    expect(view.scrollHeight - view.scrollTop).toBe(130);
  });

  it("holds nothing in a short history", async () => {
    const { container, items } = column(40);
    holdBack(container, () => {}, 40);
    expect(heldOf(items)).toEqual([]);
    expect(holding(container)).toBe(false);
    await allShown(container);
  });

  it("shows everything at once away from the document", async () => {
    const { view, container, items } = column(40 + 3 * SHOWN_PER_FRAME);
    holdBack(container, () => {}, 40);
    view.remove();
    await frame();
    await frame();
    expect(heldOf(items)).toEqual([]);
    await allShown(container);
  });

  it("shows what is held at once when asked, and a fresh drawing replaces the last", async () => {
    const { container, items } = column(100);
    holdBack(container, () => {}, 40);
    showHeld(container);
    expect(heldOf(items)).toEqual([]);
    holdBack(container, () => {}, 40);
    const first = allShown(container);
    container.replaceChildren(...items.slice(0, 50).map(() => document.createElement("div")));
    holdBack(container, () => {}, 40);
    await first;
    expect(Array.from(container.children).filter((e) => e.classList.contains("later")).length).toBe(10);
    await allShown(container);
    expect(holding(container)).toBe(false);
  });
});
