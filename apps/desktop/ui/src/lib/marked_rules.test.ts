import { Lexer } from "marked";
import { describe, expect, it } from "vitest";
import { FIXTURES } from "../chat/fixtures/markdown";
import { lexBlocks } from "./markdown";
import { isStockBlockSkip, isStockLink, isStockSetext, mayHaveUnderline, tuneRules } from "./marked_rules";

const STOCK_OPTIONS = { gfm: true, breaks: true } as const;

function stockRules() {
  const lexer = new Lexer(STOCK_OPTIONS) as unknown as { tokenizer: { rules: Parameters<typeof tuneRules>[0] } };
  return lexer.tokenizer.rules;
}

// A fixed stream of short texts dense in the characters marked's rules turn
// on, some shaped as links and as underlined headings around random parts.
function corpus(count: number): string[] {
  const pieces = [
    "a", "b", " ", " ", "\n", "\n\n", "\t", "[", "]", "(", ")", "`", "``", "<", ">", "!", "\\", "=", "==", "-", "---",
    "*", "**", "_", "~", "~~", "#", "|", ":", "/", "https://x.io/p", "](", "[x]: /u", "<b>", "</b>", '"t"', "'", "é",
    "😀", "   ", "1. ", "- ", "> ", "www.a.b", "a@b.co", "\u0001",
  ];
  let seed = 0x2545f491;
  const next = () => {
    seed = (seed + 0x6d2b79f5) | 0;
    let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const pick = <T,>(xs: T[]): T => xs[Math.floor(next() * xs.length)];
  const part = (max: number) => {
    let s = "";
    for (let n = Math.floor(next() * max); n > 0; n--) s += pick(pieces);
    return s;
  };
  const shapes = [
    () => part(24),
    () => `${part(3)}${pick(["", "!"])}[${part(4)}](${part(4)})${part(3)}`,
    () => `${part(6)}\n${" ".repeat(Math.floor(next() * 5))}${pick(["=", "-", "==", "--", "=-"])}${pick(["", " ", "\t", " x"])}${pick(["", "\n", "\n\n"])}${part(4)}`,
  ];
  const out: string[] = [];
  for (let i = 0; i < count; i++) out.push(pick(shapes)());
  return out;
}

const SAMPLES = [
  ...Object.values(FIXTURES),
  "Title\n=====\n\nAnd\nmore\n---\n\ntext\n\n  \n===",
  "[a](b) [a](<b c>) [a](b \"t\") [a]( b ) [a](b(c)) [a\\]](b) [`a`](b) ![i](s.png) [a](b\\)c)",
  "x `a` y ``b`c`` <i>t</i> [l](u) `` ` `` <x>`a`",
  ...corpus(4000),
];

function execAll(r: RegExp, s: string, from: number): unknown[] {
  r.lastIndex = from;
  const out: unknown[] = [];
  for (let guard = 0; guard < 100; guard++) {
    const m = r.exec(s);
    out.push(m && { all: [...m], index: m.index, groups: m.groups ? { ...m.groups } : undefined, last: r.lastIndex });
    if (!m || !r.global) break;
  }
  return out;
}

describe("tuned marked rules", () => {
  const stock = stockRules();
  const tuned = tuneRules(stock);

  it("replace the stock rules this marked has", () => {
    expect(isStockSetext(stock.block.lheading)).toBe(true);
    expect(isStockSetext(stock.block.lheadingAfterDef)).toBe(true);
    expect(isStockLink(stock.inline.link)).toBe(true);
    expect(isStockBlockSkip(stock.inline.blockSkip)).toBe(true);
    for (const r of [tuned.block.lheading, tuned.block.lheadingAfterDef, tuned.inline.link, tuned.inline.blockSkip])
      expect(Object.getPrototypeOf(r)).not.toBe(RegExp.prototype);
    expect(tuneRules(stock)).toBe(tuned);
  });

  it("match exactly what the stock rules match", () => {
    const pairs: [RegExp, RegExp][] = [
      [stock.block.lheading, tuned.block.lheading],
      [stock.block.lheadingAfterDef, tuned.block.lheadingAfterDef],
      [stock.inline.link, tuned.inline.link],
      [stock.inline.blockSkip, tuned.inline.blockSkip],
    ];
    for (const s of SAMPLES)
      for (const [a, b] of pairs)
        for (const from of [0, 1, 3]) expect(execAll(b, s, from), `${a.source.slice(0, 20)} on ${JSON.stringify(s)}`).toEqual(execAll(a, s, from));
  });

  it("work through test and matchAll as marked calls them", () => {
    const s = "see [a](b) and `c` then <d> and [e](f)";
    expect([...s.matchAll(tuned.inline.blockSkip)].map((m) => [m[0], m.index])).toEqual(
      [...s.matchAll(stock.inline.blockSkip)].map((m) => [m[0], m.index]),
    );
    expect(tuned.inline.link.test("[a](b)")).toBe(true);
    expect(tuned.inline.link.test("[a] (b)")).toBe(false);
  });

  it("give the stock tokens for every sample and every prefix of the fixtures", () => {
    const texts = [...SAMPLES];
    for (const f of Object.values(FIXTURES)) for (let i = 0; i < f.length; i++) texts.push(f.slice(0, i));
    for (const t of texts) {
      const want = Lexer.lex(t, { ...STOCK_OPTIONS });
      const got = lexBlocks(t) as unknown as typeof want;
      expect(JSON.stringify(got), JSON.stringify(t)).toBe(JSON.stringify(want));
      expect({ ...got.links }).toEqual({ ...want.links });
    }
  });
});

describe("mayHaveUnderline", () => {
  it.each([
    ["Title\n===", true],
    ["Title\n  ---  ", true],
    ["Title\nline\n-\nrest", true],
    ["Title", false],
    ["Title\n\n===", false],
    ["Title\n \t\n---", false],
    ["Title\n    ===", false],
    ["Title\n=-=", false],
    ["one\ntwo\nthree", false],
    ["\n===", true],
    ["Title\n   ===", true],
    ["Title\n===\t\nmore", true],
  ])("%j → %s", (src, want) => {
    expect(mayHaveUnderline(src)).toBe(want);
  });
});
