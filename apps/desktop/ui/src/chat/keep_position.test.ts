// The position keeper against a column of items whose heights change as a
// browser would report them, and the drawing of the end of a transcript.
import { describe, expect, it } from "vitest";
import { PositionKeeper, anchorIndex, layOutEnd } from "./keep_position";

// A column of items with heights, laid out one under the other with a gap,
// in a view of a given height: the geometry a browser would report.
class Column {
  readonly els: Element[];
  scrollTopValue = 0;
  constructor(
    public heights: number[],
    readonly clientHeight = 300,
    readonly gap = 10,
  ) {
    this.els = heights.map(() => document.createElement("div"));
    for (const el of this.els) document.body.appendChild(el);
  }
  get contentHeight(): number {
    return this.heights.reduce((a, h) => a + h, 0) + this.gap * Math.max(0, this.heights.length - 1);
  }
  geometry() {
    const col = this;
    return {
      get scrollTop() {
        return col.scrollTopValue;
      },
      // As a browser does: clamped to the content.
      set scrollTop(v: number) {
        col.scrollTopValue = Math.max(0, Math.min(v, col.contentHeight - col.clientHeight));
      },
      clientHeight: this.clientHeight,
      items: () => this.els,
      top: (el: Element) => {
        const i = this.els.indexOf(el);
        return this.heights.slice(0, i).reduce((a, h) => a + h + this.gap, 0);
      },
      height: (el: Element) => this.heights[this.els.indexOf(el)],
    };
  }
  remove(): void {
    for (const el of this.els) el.remove();
  }
}

// A keeper over a column of these heights, its anchor noted with the view at `at`.
function keptAt(heights: number[], at: number) {
  const col = new Column([...heights]);
  const keeper = new PositionKeeper(col.geometry());
  col.scrollTopValue = at;
  keeper.note();
  return { col, keeper };
}

describe("anchorIndex", () => {
  const bottoms = [100, 210, 320, 430];
  it.each([
    [0, 0],
    [99, 0],
    [100, 1],
    [150, 1],
    [210, 2],
    [429, 3],
    [500, 3],
  ])("view top %d anchors item %d", (top, want) => {
    expect(anchorIndex(bottoms.length, (i) => bottoms[i], top)).toBe(want);
  });
  it("has no anchor without items", () => {
    expect(anchorIndex(0, () => 0, 0)).toBe(-1);
  });
});

describe("PositionKeeper", () => {
  // Each case: the items' heights, where the view is, which items change to
  // what, and where the view must be afterwards.
  const cases: { name: string; heights: number[]; at: number; change: [number, number][]; want: number }[] = [
    { name: "an item above the view grows: the view moves down as much", heights: [96, 96, 96, 96, 96, 96, 96, 96], at: 400, change: [[1, 180]], want: 484 },
    { name: "an item above the view shrinks: the view moves up as much", heights: [96, 96, 96, 96, 96, 96, 96, 96], at: 400, change: [[0, 40]], want: 344 },
    { name: "several above, both ways", heights: [96, 96, 96, 96, 96, 96, 96, 96], at: 400, change: [[0, 200], [2, 50]], want: 458 },
    { name: "the anchor itself grows: its top stays", heights: [96, 96, 96, 96, 96, 96, 96, 96], at: 400, change: [[3, 300]], want: 400 },
    { name: "an item in view grows: nothing moves", heights: [96, 96, 96, 96, 96, 96, 96, 96], at: 400, change: [[5, 300]], want: 400 },
    { name: "the last item grows (a streamed reply): nothing moves", heights: [96, 96, 96, 96, 96, 96, 96, 96], at: 538, change: [[7, 400]], want: 538 },
    { name: "at the end, items above get their heights: still at the end", heights: [96, 96, 96, 96, 96, 96, 96, 96], at: 538, change: [[0, 150], [1, 30], [2, 120]], want: 550 },
    { name: "at the top, nothing above: nothing moves", heights: [96, 96, 96, 96], at: 0, change: [[1, 200]], want: 0 },
  ];
  it.each(cases)("$name", ({ heights, at, change, want }) => {
    const { col, keeper } = keptAt(heights, at);
    for (const [i, h] of change) col.heights[i] = h;
    keeper.restore();
    expect(col.scrollTopValue).toBe(want);
    col.remove();
  });

  // Each case: which item changes to what height, how far the view moves,
  // and whether the scroll that follows is the keeper's own.
  it.each([
    ["a move of its own is told from the reader's, once", 0, 196, 100, true],
    ["a change that moves nothing is not taken for its own scroll", 5, 300, 0, false],
  ] as const)("%s", (_, item, height, moved, own) => {
    const { col, keeper } = keptAt([96, 96, 96, 96, 96, 96], 300);
    col.heights[item] = height;
    expect(keeper.restore()).toBe(moved);
    expect(keeper.ownScroll(col.scrollTopValue)).toBe(own);
    expect(keeper.ownScroll(col.scrollTopValue)).toBe(false);
    col.scrollTopValue -= 50;
    expect(keeper.ownScroll(col.scrollTopValue)).toBe(false);
    col.remove();
  });

  it("keeps following after one change as after the next", () => {
    const { col, keeper } = keptAt([96, 96, 96, 96, 96, 96, 96, 96], 400);
    col.heights[0] = 150;
    keeper.restore();
    col.heights[1] = 150;
    keeper.restore();
    expect(col.scrollTopValue).toBe(508);
    col.remove();
  });

  it("an anchor no longer in the page moves nothing", () => {
    const { col, keeper } = keptAt([96, 96, 96, 96, 96, 96, 96, 96], 400);
    col.els[3].remove();
    col.heights[0] = 300;
    keeper.restore();
    expect(col.scrollTopValue).toBe(400);
    col.remove();
  });
});

describe("layOutEnd", () => {
  it("marks the last items, in batches, until they fill the view", () => {
    const container = document.createElement("div");
    const heights = Array.from({ length: 40 }, () => 30);
    for (const h of heights) {
      const el = document.createElement("div");
      el.getBoundingClientRect = () => ({ height: h }) as DOMRect;
      container.appendChild(el);
    }
    layOutEnd(container, 300);
    const marked = Array.from(container.children).map((c) => c.classList.contains("laid-out"));
    // 300px are ten items; measured eight at a time, sixteen are drawn.
    expect(marked.filter(Boolean).length).toBe(16);
    expect(marked.slice(24).every(Boolean)).toBe(true);
  });
  it("marks every item of a short chat", () => {
    const container = document.createElement("div");
    for (let i = 0; i < 3; i++) container.appendChild(document.createElement("div"));
    layOutEnd(container, 300);
    expect(container.querySelectorAll(".laid-out").length).toBe(3);
  });
  it("stops at the items held back for later frames (reveal.ts)", () => {
    const container = document.createElement("div");
    for (let i = 0; i < 30; i++) {
      const el = document.createElement("div");
      // Held items are not drawn: no height.
      if (i < 27) el.classList.add("later");
      el.getBoundingClientRect = () => ({ height: i < 27 ? 0 : 30 }) as DOMRect;
      container.appendChild(el);
    }
    layOutEnd(container, 300);
    expect(Array.from(container.children).map((c) => c.classList.contains("laid-out")).lastIndexOf(false)).toBe(26);
    expect(container.querySelectorAll(".laid-out").length).toBe(3);
  });
});
