// Makes the end of a partial Markdown text safe to draw while it streams: no
// half-typed marker shows, an open bold span already reads bold, and a table
// appears only once it can be drawn as one.

const FENCE = /^ {0,3}(`{3,}|~{3,})/;

// Whether the text ends inside a code fence that has not closed yet.
export function insideOpenFence(text: string): boolean {
  let open: string | null = null;
  for (const line of text.split("\n")) {
    const m = FENCE.exec(line);
    if (!m) continue;
    const marker = m[1];
    if (open === null) open = marker;
    else if (marker[0] === open[0] && marker.length >= open.length && line.trim() === marker) open = null;
  }
  return open !== null;
}

const MARKER_ONLY = /^\s{0,3}(?:[-*+]|\d{1,9}[.)]|>+|#{1,6}|=+|-+|`{1,2}|~{1,2}|\[[ xX]?\]?|[-*+]\s+\[[ xX]?\]?)\s*$/;
const DELIMITER_ROW = /^\s*\|?\s*:?-+:?\s*(\|\s*:?-+:?\s*)*\|?\s*$/;

function isTableLine(line: string): boolean {
  return line.includes("|");
}

// The lines of the last block, split from the ones before.
function splitLastBlock(lines: string[]): number {
  let i = lines.length;
  while (i > 0 && lines[i - 1].trim() !== "") i--;
  return i;
}

function hideUnreadyTable(all: string[]): string[] {
  // A line break just typed ends no table: look at the lines before it.
  let end = all.length;
  if (end > 0 && all[end - 1] === "") end--;
  const lines = all.slice(0, end);
  const start = splitLastBlock(lines);
  const block = lines.slice(start);
  // Where the table part of the last block starts: the first of its trailing
  // lines that hold a pipe.
  let t = block.length;
  while (t > 0 && isTableLine(block[t - 1])) t--;
  const table = block.slice(t);
  if (table.length === 0) return all;
  const ready = table.length >= 3 && DELIMITER_ROW.test(table[1]) && table[1].includes("-");
  if (ready) return all;
  // A delimiter row under a line that is not a table yet can still make one.
  return lines.slice(0, start + t);
}

// Inline code spans are left alone when markers are counted.
function withoutCodeSpans(text: string): string {
  return text.replace(/`[^`\n]*`/g, "");
}

function closeInline(paragraph: string): string {
  let text = paragraph;
  // A closed fence in the last paragraph: its markers are the fence's own.
  if (paragraph.split("\n").some((l) => FENCE.test(l))) return paragraph;
  // Stray markers at the very end are dropped.
  for (;;) {
    const trimmed = text.replace(/(?:\*\*|\*|~~|~|`|_)+\s*$/, "");
    if (trimmed === text) break;
    text = trimmed;
  }
  let closers = "";
  const ticks = (text.match(/`/g) ?? []).length;
  if (ticks % 2 === 1) {
    return text.replace(/\s+$/, "") + "`";
  }
  const plain = withoutCodeSpans(text)
    // A list marker at a line's start is no emphasis.
    .replace(/^(\s*)[*+-]\s/gm, "$1");
  const doubles = (plain.match(/\*\*/g) ?? []).length;
  const singles = (plain.replace(/\*\*/g, "").match(/\*/g) ?? []).length;
  const strikes = (plain.match(/~~/g) ?? []).length;
  if (strikes % 2 === 1) closers = "~~" + closers;
  if (singles % 2 === 1) closers = "*" + closers;
  if (doubles % 2 === 1) closers = "**" + closers;
  if (!closers) return text;
  return text.replace(/\s+$/, "") + closers;
}

function repairLinks(text: string): string {
  // An unfinished link at the very end shows as its bracket text; one that
  // starts a line and is not a link yet may be a reference in the making.
  let out = text.replace(/!?\[([^\]\n]*)\]\([^)\n]*$/, "$1");
  out = out.replace(/(^|\n)\s{0,3}\[[^\]\n]*\]?:?[^\n]*$/, (m, lead: string) =>
    /\]\(/.test(m) ? m : lead,
  );
  out = out.replace(/!?\[([^\]\n]*)\]?$/, "$1");
  return out;
}

export function repairPartial(input: string): string {
  let text = input;
  // Never end on half a surrogate pair.
  if (/[\ud800-\udbff]$/.test(text)) text = text.slice(0, -1);
  if (insideOpenFence(text)) return text;
  let lines = text.split("\n");
  // A line that so far holds only a marker would draw as an empty item,
  // quote or heading, or turn the paragraph above into a heading.
  while (lines.length > 0 && MARKER_ONLY.test(lines[lines.length - 1]) && lines[lines.length - 1] !== "") lines.pop();
  lines = hideUnreadyTable(lines);
  text = lines.join("\n");
  text = repairLinks(text);
  // Only the last paragraph can hold unbalanced markers.
  const cutAt = text.lastIndexOf("\n\n");
  const head = cutAt >= 0 ? text.slice(0, cutAt + 2) : "";
  const last = cutAt >= 0 ? text.slice(cutAt + 2) : text;
  return head + closeInline(last);
}
