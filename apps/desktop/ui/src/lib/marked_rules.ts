// marked's rules with the same matches, shaped for the webview's regular
// expression engine. WebKit leaves three of marked's hot rules to its
// interpreter or to slow paths (a repeated group with a non-zero minimum, a
// look-behind, nested optional groups), where one short message costs
// milliseconds against microseconds in V8, and a chat's history parses
// hundreds of messages at once. Each tuned rule answers exactly what the
// stock rule answers: a quick test rules out what the stock rule cannot
// match, or a simple form answers the common case the stock rule answers the
// same way, and the stock rule decides the rest. The tests hold every tuned
// rule to its stock rule.
import type { Rules } from "marked";

type Match = RegExpExecArray | null;

// A regular expression whose exec is `run`. Being a RegExp, it keeps working
// where marked calls test, matchAll or reads its flags; matchAll copies it
// through its constructor, which keeps the same `run`.
function withExec(stock: RegExp, run: (self: RegExp, s: string) => Match): RegExp {
  class Tuned extends RegExp {
    override exec(s: string): Match {
      return run(this, String(s));
    }
  }
  return new Tuned(stock.source, stock.flags);
}

const stockExec = RegExp.prototype.exec;

// A Setext heading ends at an underline line (up to three spaces, then only
// "=" or only "-", then spaces or tabs) before the first blank line of the
// paragraph: without one, the stock rule cannot match.
const UNDERLINE = /^ {0,3}(?:=+|-+)[ \t]*$/;
const BLANK = /^[ \t]*$/;

export function mayHaveUnderline(src: string): boolean {
  let start = src.indexOf("\n");
  while (start >= 0) {
    const end = src.indexOf("\n", start + 1);
    const line = end < 0 ? src.slice(start + 1) : src.slice(start + 1, end);
    if (UNDERLINE.test(line)) return true;
    if (BLANK.test(line)) return false;
    start = end;
  }
  return false;
}

function setextHeading(stock: RegExp): RegExp {
  return withExec(stock, (_self, s) => (mayHaveUnderline(s) ? stockExec.call(stock, s) : null));
}

// A link whose label holds no bracket, backslash or backtick and whose
// destination is bare (no angle brackets, white space, backslash or
// parenthesis) and has no title: the stock rule's label takes exactly that
// label and its destination exactly that destination, with no title. Any
// other text goes to the stock rule, which also needs a "](".
// (An alternative, not an optional group: WebKit runs "(?:...)?" far slower.)
const PLAIN_LINK = /^!?\[([^[\]\\`]*)\]\(([^ \t\n\x00-\x1f\\()<][^ \t\n\x00-\x1f\\()]*|)\)/;

function inlineLink(stock: RegExp): RegExp {
  return withExec(stock, (_self, s) => {
    if (!s.includes("](")) return null;
    const plain = PLAIN_LINK.exec(s);
    if (!plain) return stockExec.call(stock, s);
    const out = [plain[0], plain[1], plain[2], undefined] as unknown as RegExpExecArray;
    out.index = 0;
    out.input = s;
    out.groups = undefined;
    return out;
  });
}

// The rule for code spans, links and tags, which the inline lexer masks
// before it looks for emphasis. Its one look-behind (no backtick before a
// code span) keeps it from being compiled; without it, the rule finds every
// match the stock rule finds, and more only where a code span follows a
// backtick. At such a place the stock rule fails, as its other two forms
// begin with "[" and "<", so the search goes on from the next character.
const CODE_SPAN_LOOKBEHIND = "(?<!`)";

function blockSkip(stock: RegExp): RegExp {
  const free = new RegExp(stock.source.replace(CODE_SPAN_LOOKBEHIND, ""), stock.flags);
  return withExec(stock, (self, s) => {
    const moves = self.global || self.sticky;
    free.lastIndex = moves ? self.lastIndex : 0;
    for (;;) {
      const m = stockExec.call(free, s);
      const afterBacktick = m && m[2] !== undefined && m.index > 0 && s.charCodeAt(m.index - 1) === 0x60;
      if (!afterBacktick) {
        if (moves) self.lastIndex = m ? free.lastIndex : 0;
        return m;
      }
      if (self.sticky || !self.global) {
        if (moves) self.lastIndex = 0;
        return null;
      }
      free.lastIndex = m.index + 1;
    }
  });
}

// The stock forms the tuned rules were checked against: a rule whose stock
// form differs is left as it is.
const SETEXT_CONTENT = String.raw`((?:.|\n(?![ \t]*\n|`;
const SETEXT_END = String.raw`))+?)\n {0,3}(=+|-+)[ \t]*(?:\n+|$)`;
const LINK_START = String.raw`^!?\[((?:\[`;
const LINK_DESTINATION = String.raw`\]\([ \t\n]*(<(?:\\.|[^\n<>\\])*>|(?!<)(?:\\[^ \t\n\x00-\x1f]|\\(?=[ \t\n])|[^ \t\n\x00-\x1f\\()]|\(`;
const LINK_END = String.raw`))?[ \t\n]*\)`;
const BLOCK_SKIP_FORMS = [String.raw`\[(?:`, "|(?<!`)()(?<b>`+)", "|<(?! )"];

export function isStockSetext(r: RegExp): boolean {
  return r.source.startsWith("^(?!") && r.source.includes(SETEXT_CONTENT) && r.source.endsWith(SETEXT_END);
}

export function isStockLink(r: RegExp): boolean {
  return r.source.startsWith(LINK_START) && r.source.includes(LINK_DESTINATION) && r.source.endsWith(LINK_END) && r.flags === "";
}

// How many capturing groups a pattern has.
function groupsOf(source: string): number {
  return (new RegExp(`${source}|`).exec("") as RegExpExecArray).length - 1;
}

export function isStockBlockSkip(r: RegExp): boolean {
  const src = r.source;
  return (
    src.startsWith(BLOCK_SKIP_FORMS[0]) &&
    BLOCK_SKIP_FORMS.every((f) => src.includes(f)) &&
    src.split(CODE_SPAN_LOOKBEHIND).length === 2 &&
    !src.includes("(?<=") &&
    src.split("(?<!").length === 2 &&
    groupsOf(src.slice(0, src.indexOf(BLOCK_SKIP_FORMS[1]))) === 1
  );
}

const tunedSets = new WeakMap<object, WeakMap<object, Rules>>();

// The rule set a lexer of these options uses, with the tuned rules in place
// of the stock ones.
export function tuneRules(rules: Rules): Rules {
  let byInline = tunedSets.get(rules.block);
  if (!byInline) tunedSets.set(rules.block, (byInline = new WeakMap()));
  const done = byInline.get(rules.inline);
  if (done && done.other === rules.other) return done;
  const block = { ...rules.block };
  const inline = { ...rules.inline };
  if (isStockSetext(block.lheading)) block.lheading = setextHeading(block.lheading);
  if (isStockSetext(block.lheadingAfterDef)) block.lheadingAfterDef = setextHeading(block.lheadingAfterDef);
  if (isStockLink(inline.link)) inline.link = inlineLink(inline.link);
  if (isStockBlockSkip(inline.blockSkip)) inline.blockSkip = blockSkip(inline.blockSkip);
  const out = { other: rules.other, block, inline } as Rules;
  byInline.set(rules.inline, out);
  return out;
}
