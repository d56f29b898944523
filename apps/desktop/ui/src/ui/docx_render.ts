// A Word document's view drawn in markup, final or original form, with the
// decisions staged so far applied. The Word review and the chat's Word edit
// card both draw with it.
import { escapeHtml } from "../lib/html";
import { cleanDocument } from "../lib/markdown";

export type DocMode = "markup" | "final" | "original";
export type Verdict = "accept" | "reject";

export interface DocSegment {
  text: string;
  bold: boolean;
  italic: boolean;
  underline: boolean;
  state: "same" | "inserted" | "deleted";
  change: string | null;
  image: { rel: string; alt: string } | null;
}

export interface DocParagraph {
  type: "paragraph";
  id: string;
  role: string;
  level: number | null;
  align: "center" | "right" | "justify" | null;
  number: string | null;
  list: { id: string; level: number; ordered: boolean } | null;
  mark: string | null;
  segments: DocSegment[];
}

export interface DocTable {
  type: "table";
  rows: DocParagraph[][][];
}

export interface DocChange {
  id: string;
  kind: string;
  author: string | null;
  date: string | null;
  paragraph: string;
  text: string;
  undecidable: string | null;
}

export interface DocPane {
  blocks: (DocParagraph | DocTable)[];
  changes: DocChange[];
  authors: string[];
}

// Past these the view is not one the Word engine gives.
const MAX_BLOCKS = 200_000;
const MAX_SEGMENTS = 20_000;
const MAX_ROWS = 5_000;
const MAX_CELLS = 200;
const MAX_CHANGES = 100_000;

const str = (v: unknown): string => (typeof v === "string" ? v : "");
const maybe = (v: unknown): string | null => (typeof v === "string" ? v : null);

function readSegment(v: unknown): DocSegment | null {
  if (!v || typeof v !== "object") return null;
  const s = v as Record<string, unknown>;
  const image = s.image && typeof s.image === "object" ? (s.image as Record<string, unknown>) : null;
  return {
    text: str(s.text),
    bold: s.bold === true,
    italic: s.italic === true,
    underline: s.underline === true,
    state: s.state === "inserted" || s.state === "deleted" ? s.state : "same",
    change: maybe(s.change),
    image: image && typeof image.rel === "string" ? { rel: image.rel, alt: str(image.alt) } : null,
  };
}

function readParagraph(v: unknown): DocParagraph | null {
  if (!v || typeof v !== "object") return null;
  const p = v as Record<string, unknown>;
  if (typeof p.id !== "string") return null;
  const list = p.list && typeof p.list === "object" ? (p.list as Record<string, unknown>) : null;
  return {
    type: "paragraph",
    id: p.id,
    role: str(p.role),
    level: typeof p.level === "number" && Number.isFinite(p.level) ? p.level : null,
    align: p.align === "center" || p.align === "right" || p.align === "justify" ? p.align : null,
    number: maybe(p.number),
    list: list ? { id: String(list.id ?? ""), level: Math.min(8, Math.max(0, Number(list.level) || 0)), ordered: list.ordered === true } : null,
    mark: maybe(p.mark),
    segments: Array.isArray(p.segments) ? p.segments.slice(0, MAX_SEGMENTS).map(readSegment).filter((s): s is DocSegment => s !== null) : [],
  };
}

const paragraphs = (v: unknown): DocParagraph[] => (Array.isArray(v) ? v.slice(0, MAX_SEGMENTS).map(readParagraph).filter((p): p is DocParagraph => p !== null) : []);

export function readPane(v: unknown): DocPane {
  const o = v && typeof v === "object" ? (v as Record<string, unknown>) : {};
  const blocks: (DocParagraph | DocTable)[] = [];
  for (const b of Array.isArray(o.blocks) ? o.blocks.slice(0, MAX_BLOCKS) : []) {
    if (b && typeof b === "object" && (b as Record<string, unknown>).type === "table") {
      const rows = (b as Record<string, unknown>).rows;
      blocks.push({ type: "table", rows: Array.isArray(rows) ? rows.slice(0, MAX_ROWS).map((r) => (Array.isArray(r) ? r.slice(0, MAX_CELLS).map(paragraphs) : [])) : [] });
    } else {
      const p = readParagraph(b);
      if (p) blocks.push(p);
    }
  }
  const changes: DocChange[] = [];
  for (const c of Array.isArray(o.changes) ? o.changes.slice(0, MAX_CHANGES) : []) {
    if (!c || typeof c !== "object" || typeof (c as Record<string, unknown>).id !== "string") continue;
    const r = c as Record<string, unknown>;
    changes.push({ id: r.id as string, kind: str(r.kind), author: maybe(r.author), date: maybe(r.date), paragraph: str(r.paragraph), text: str(r.text), undecidable: maybe(r.undecidable) });
  }
  const authors = Array.isArray(o.authors) ? o.authors.filter((a): a is string => typeof a === "string").slice(0, 1000) : [];
  return { blocks, changes, authors };
}

// "15 Mar 2026" from the change's date, or "" when it has none.
export function changeDate(date: string | null): string {
  const t = date ? Date.parse(date) : NaN;
  return Number.isFinite(t) ? new Date(t).toLocaleDateString("en-GB", { day: "numeric", month: "short", year: "numeric", timeZone: "UTC" }) : "";
}

export const kindWord = (kind: string): string => (kind ? kind[0].toUpperCase() + kind.slice(1) : "Change");

export function changeTip(c: DocChange): string {
  const when = changeDate(c.date);
  return `${kindWord(c.kind)} by ${c.author ?? "an unknown author"}${when ? ` on ${when}` : ""}${c.undecidable ? ". Open in Word to decide this change." : ""}`;
}

const OWN_CLASSES = new Set(["doc", "ins", "del", "para-mark", "subtitle", "align-center", "align-right", "align-justify", "doc-table", "picture", "tab", "empty", "undecidable"]);

function segmentMarkup(s: DocSegment, mode: DocMode, staged: ReadonlyMap<string, Verdict>, pictures: Readonly<Record<string, string>>, tips: ReadonlyMap<string, string>): string {
  let state = s.state;
  if (state !== "same" && s.change && staged.has(s.change)) {
    const v = staged.get(s.change)!;
    // A rejected insertion and an accepted deletion are undone; the others stay.
    if ((state === "inserted" && v === "reject") || (state === "deleted" && v === "accept")) return "";
    state = "same";
  }
  if (mode === "final" && state === "deleted") return "";
  if (mode === "original" && state === "inserted") return "";
  if (mode !== "markup") state = "same";
  let inner: string;
  if (s.image) {
    const src = pictures[s.image.rel];
    const alt = escapeHtml(s.image.alt || "Embedded image");
    inner = src ? `<img class="picture" src="${escapeHtml(src)}" alt="${alt}">` : `<span class="picture">${alt}</span>`;
  } else {
    inner = escapeHtml(s.text)
      .replace(/\r\n|\r|\n|\v/g, "<br>")
      .replace(/\t/g, '<span class="tab">\t</span>');
  }
  if (s.underline) inner = `<u>${inner}</u>`;
  if (s.italic) inner = `<em>${inner}</em>`;
  if (s.bold) inner = `<strong>${inner}</strong>`;
  if (state === "same") return inner;
  const id = s.change ?? "";
  const tip = tips.get(id) ?? "";
  return `<span class="${state === "inserted" ? "ins" : "del"}" data-change="${escapeHtml(id)}" title="${escapeHtml(tip)}">${inner}</span>`;
}

function paragraphInner(p: DocParagraph, mode: DocMode, staged: ReadonlyMap<string, Verdict>, pictures: Readonly<Record<string, string>>, tips: ReadonlyMap<string, string>): string {
  let body = p.segments.map((s) => segmentMarkup(s, mode, staged, pictures, tips)).join("");
  if (p.number) body = `${escapeHtml(p.number)} ${body}`;
  if (mode === "markup" && p.mark) body += `<span class="para-mark" data-change="${escapeHtml(p.mark)}" title="${escapeHtml(tips.get(p.mark) ?? "")}">¶</span>`;
  return body || "<br>";
}

function paragraphMarkup(p: DocParagraph, inner: string, asListItem: boolean): string {
  const cls = p.align ? ` class="align-${p.align}"` : "";
  const id = ` data-para="${escapeHtml(p.id)}"`;
  if (asListItem) return `<li${cls}${id}>${inner}</li>`;
  if (p.role === "title") return `<h1${cls}${id}>${inner}</h1>`;
  if (p.role === "subtitle") return `<p class="subtitle${p.align ? ` align-${p.align}` : ""}"${id}>${inner}</p>`;
  if (p.role === "heading") {
    const n = Math.min(6, Math.max(1, p.level ?? 1));
    return `<h${n}${cls}${id}>${inner}</h${n}>`;
  }
  return `<p${cls}${id}>${inner}</p>`;
}

// The markup before cleaning.
export function documentMarkup(pane: DocPane, mode: DocMode, staged: ReadonlyMap<string, Verdict> = new Map(), pictures: Readonly<Record<string, string>> = {}): string {
  const tips = new Map(pane.changes.map((c) => [c.id, changeTip(c)]));
  const out: string[] = ['<article class="doc">'];
  let list = null as { key: string; ordered: boolean } | null;
  const closeList = () => {
    if (list) out.push(list.ordered ? "</ol>" : "</ul>");
    list = null;
  };
  for (const b of pane.blocks) {
    if (b.type === "table") {
      closeList();
      out.push('<table class="doc-table"><tbody>');
      for (const row of b.rows) {
        out.push("<tr>");
        for (const cell of row) out.push(`<td>${cell.map((p) => paragraphMarkup(p, paragraphInner(p, mode, staged, pictures, tips), false)).join("")}</td>`);
        out.push("</tr>");
      }
      out.push("</tbody></table>");
      continue;
    }
    if (b.list) {
      const key = `${b.list.id}/${b.list.level}/${b.list.ordered}`;
      if (!list || list.key !== key) {
        closeList();
        list = { key, ordered: b.list.ordered };
        out.push(b.list.ordered ? "<ol>" : "<ul>");
      }
      out.push(paragraphMarkup(b, paragraphInner(b, mode, staged, pictures, tips), true));
      continue;
    }
    closeList();
    out.push(paragraphMarkup(b, paragraphInner(b, mode, staged, pictures, tips), false));
  }
  closeList();
  out.push("</article>");
  return out.join("");
}

// The drawing, cleaned: nothing in a document's text can run or reach out.
export function renderDocument(pane: DocPane, mode: DocMode, staged: ReadonlyMap<string, Verdict> = new Map(), pictures: Readonly<Record<string, string>> = {}): DocumentFragment {
  return cleanDocument(documentMarkup(pane, mode, staged, pictures), (c) => OWN_CLASSES.has(c));
}

// The changes Accept all and Reject all decide: every one that can be decided here.
export function decidable(pane: DocPane): DocChange[] {
  return pane.changes.filter((c) => !c.undecidable);
}
