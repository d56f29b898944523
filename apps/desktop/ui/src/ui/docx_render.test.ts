import { describe, expect, it } from "vitest";
import { decidable, readPane, renderDocument, type DocMode, type Verdict } from "./docx_render";

const PNG = "data:image/png;base64,iVBORw0KGgo=";

// One paragraph with an insertion, a deletion, a changed paragraph mark, a
// picture, a tab and a line break.
const pane = readPane({
  blocks: [
    {
      type: "paragraph", id: "p1", role: "body", mark: "c3",
      segments: [
        { text: "Pay\tnow", state: "same" },
        { text: " within 30 days", state: "inserted", change: "c1" },
        { text: " at once", state: "deleted", change: "c2", bold: true },
        { text: "", state: "same", image: { rel: "rId5", alt: "Logo" } },
        { text: "line\nnext", state: "same", italic: true },
      ],
    },
    { type: "paragraph", id: "p2", role: "heading", level: 9, segments: [{ text: "Terms", state: "same" }] },
    { type: "paragraph", id: "p3", role: "body", segments: [] },
  ],
  changes: [
    { id: "c1", kind: "inserted", author: "Ann", date: "2026-03-15T10:00:00Z", paragraph: "p1", text: " within 30 days", undecidable: null },
    { id: "c2", kind: "deleted", author: null, date: null, paragraph: "p1", text: " at once", undecidable: null },
    { id: "c3", kind: "inserted", author: "Ann", date: null, paragraph: "p1", text: "", undecidable: null },
    { id: "c4", kind: "formatting", author: "Bo", date: null, paragraph: "p2", text: "", undecidable: "a table's properties" },
  ],
  authors: ["Ann", "Bo"],
});

function draw(mode: DocMode, staged: [string, Verdict][] = [], pictures: Record<string, string> = { rId5: PNG }) {
  const host = document.createElement("div");
  host.appendChild(renderDocument(pane, mode, new Map(staged), pictures));
  return host;
}
const p1 = (host: HTMLElement) => host.querySelector('[data-para="p1"]')!;
const marks = (host: HTMLElement) => Array.from(host.querySelectorAll(".ins, .del, .para-mark")).map((e) => `${e.className}:${e.getAttribute("data-change")}`);

describe("the document renderer", () => {
  it.each<[DocMode, [string, Verdict][], string, string[]]>([
    ["markup", [], "Pay\tnow within 30 days at onceLogoline\nnext¶", ["ins:c1", "del:c2", "para-mark:c3"]],
    ["final", [], "Pay\tnow within 30 daysLogoline\nnext", []],
    ["original", [], "Pay\tnow at onceLogoline\nnext", []],
    ["markup", [["c1", "accept"]], "Pay\tnow within 30 days at onceLogoline\nnext¶", ["del:c2", "para-mark:c3"]],
    ["markup", [["c1", "reject"]], "Pay\tnow at onceLogoline\nnext¶", ["del:c2", "para-mark:c3"]],
    ["markup", [["c2", "accept"]], "Pay\tnow within 30 daysLogoline\nnext¶", ["ins:c1", "para-mark:c3"]],
    ["markup", [["c2", "reject"]], "Pay\tnow within 30 days at onceLogoline\nnext¶", ["ins:c1", "para-mark:c3"]],
    ["original", [["c1", "accept"]], "Pay\tnow within 30 days at onceLogoline\nnext", []],
    ["final", [["c2", "reject"]], "Pay\tnow within 30 days at onceLogoline\nnext", []],
  ])("%s with %j", (mode, staged, text, shown) => {
    const host = draw(mode, staged);
    const para = p1(host);
    // Pictures read as their alt text, breaks as line ends.
    para.querySelectorAll("img").forEach((i) => i.replaceWith(i.getAttribute("alt")!));
    para.querySelectorAll("br").forEach((b) => b.replaceWith("\n"));
    expect(para.textContent).toBe(text);
    expect(marks(host)).toEqual(shown);
  });

  it("draws a picture, a tab, a break, the heading level clamped and an empty paragraph", () => {
    const host = draw("markup");
    expect(host.querySelector("img")!.getAttribute("src")).toBe(PNG);
    expect(host.querySelector("img")!.getAttribute("alt")).toBe("Logo");
    expect(host.querySelectorAll(".tab").length).toBe(1);
    expect(p1(host).querySelectorAll("br").length).toBe(1);
    expect(host.querySelector("h6")!.getAttribute("data-para")).toBe("p2");
    expect(host.querySelector('[data-para="p3"]')!.innerHTML).toBe("<br>");
    expect(host.querySelector(".ins")!.getAttribute("title")).toBe("Inserted by Ann on 15 Mar 2026");
    expect(host.querySelector(".del")!.getAttribute("title")).toBe("Deleted by an unknown author");
    expect(draw("markup", [], {}).querySelector(".picture")!.textContent).toBe("Logo");
  });

  it("after Accept all, Markup equals Final and shows no marks but the paragraph sign", () => {
    const all = decidable(pane).map((c) => [c.id, "accept"] as [string, Verdict]);
    expect(all.map(([id]) => id)).toEqual(["c1", "c2", "c3"]);
    const markup = draw("markup", all);
    const final = draw("final", all);
    markup.querySelectorAll(".para-mark").forEach((m) => m.remove());
    expect(markup.innerHTML).toBe(final.innerHTML);
    expect(marks(draw("markup", all))).toEqual(["para-mark:c3"]);
  });

  it.each([
    ["a script in the text", "<script>alert(1)</script>"],
    ["an image with onerror", '<img src=x onerror="alert(1)">'],
    ["a javascript: link", '<a href="javascript:alert(1)">x</a>'],
  ])("%s comes out as text", (_, text) => {
    const hostile = readPane({ blocks: [{ type: "paragraph", id: '"><script>alert(2)</script>', role: "body", segments: [{ text, state: "inserted", change: '" onmouseover="alert(3)' }] }], changes: [] });
    const host = document.createElement("div");
    host.appendChild(renderDocument(hostile, "markup"));
    expect(host.textContent).toBe(text);
    expect(host.querySelectorAll("script, a, [onerror], [onmouseover], [href]").length).toBe(0);
    expect(host.querySelectorAll("img").length).toBe(0);
  });

  it.each([
    ["a script address", "javascript:alert(1)", null],
    ["an SVG picture", "data:image/svg+xml;base64,PHN2Zz48L3N2Zz4=", null],
    ["a remote picture", "https://example.com/x.png", null],
    ["a PNG", PNG, PNG],
  ])("a picture source that is %s", (_, src, kept) => {
    expect(draw("markup", [], { rId5: src }).querySelector("img")?.getAttribute("src") ?? null).toBe(kept);
  });

  it("reads malformed views without throwing and keeps what it can", () => {
    for (const bad of [null, 7, "x", { blocks: "x" }, { blocks: [null, 1, { type: "table", rows: "x" }, { id: 4 }] }]) expect(() => renderDocument(readPane(bad), "markup")).not.toThrow();
    expect(readPane({ blocks: [{ id: "a", segments: [{ text: 5 }, null] }], changes: [{ id: 1 }, { id: "c" }] })).toMatchObject({ blocks: [{ id: "a", segments: [{ text: "" }] }], changes: [{ id: "c" }] });
  });

  it("list paragraphs of one list share it; a table's paragraphs are not list items", () => {
    const lists = readPane({
      blocks: [
        { id: "a", role: "body", list: { id: "1", level: 0, ordered: true }, number: "1.", segments: [{ text: "one" }] },
        { id: "b", role: "body", list: { id: "1", level: 0, ordered: true }, number: "2.", segments: [{ text: "two" }] },
        { id: "c", role: "body", list: { id: "2", level: 0, ordered: false }, segments: [{ text: "dot" }] },
        { type: "table", rows: [[[{ id: "d", role: "body", list: { id: "1", level: 0, ordered: true }, segments: [{ text: "cell" }] }]]] },
      ],
      changes: [],
    });
    const host = document.createElement("div");
    host.appendChild(renderDocument(lists, "final"));
    expect(Array.from(host.querySelectorAll("ol > li, ul > li")).map((li) => `${li.parentElement!.nodeName}:${li.textContent}`)).toEqual(["OL:1. one", "OL:2. two", "UL:dot"]);
    expect(host.querySelector("td p")!.textContent).toBe("cell");
  });
});
