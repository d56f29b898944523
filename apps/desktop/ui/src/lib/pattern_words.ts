// A regular expression as a person reads it in the work log: the model's
// search_files query is a pattern ("\$[0-9]|January|…"), and its
// backslashes, brackets and bars say nothing to most readers. Each
// alternative becomes its pieces in words: quoted literal text, "a digit",
// "a space", "anything"; the alternatives are joined with "or". A query
// with no pattern syntax is shown as it is.

const SYNTAX = /[\\|[\]()^$.*+?{}]/;

const CLASS_WORDS: Record<string, string> = {
  d: "a digit",
  w: "a letter or digit",
  s: "a space",
  D: "a non-digit",
  W: "a symbol",
  S: "a non-space",
};

function bracketWords(inner: string): string {
  if (/^(0-9|\\d)$/.test(inner)) return "a digit";
  if (/^\^/.test(inner)) return `anything but ${inner.slice(1).replace(/\\(.)/g, "$1")}`;
  return `one of ${inner.replace(/\\(.)/g, "$1")}`;
}

// One alternative: its literal runs quoted, every other piece in words.
function alternativeWords(alt: string): string {
  const parts: string[] = [];
  let literal = "";
  const flush = () => {
    if (literal) parts.push(`“${literal}”`);
    literal = "";
  };
  const piece = (words: string) => {
    flush();
    if (parts[parts.length - 1] !== words || words !== "anything") parts.push(words);
  };
  for (let i = 0; i < alt.length; i++) {
    const c = alt[i];
    if (c === "\\" && i + 1 < alt.length) {
      const n = alt[++i];
      if (n === "b" || n === "B") continue;
      if (CLASS_WORDS[n]) piece(CLASS_WORDS[n]);
      else literal += n;
    } else if (c === "[") {
      let j = i + 1;
      while (j < alt.length && alt[j] !== "]") j += alt[j] === "\\" ? 2 : 1;
      piece(bracketWords(alt.slice(i + 1, j)));
      i = j;
    } else if (c === ".") {
      piece("anything");
    } else if (c === "{") {
      const j = alt.indexOf("}", i);
      i = j < 0 ? alt.length : j;
    } else if (c === "(" || c === ")") {
      flush();
    } else if (c === "|") {
      // A bar inside a group: one of the group's alternatives or the next.
      flush();
      parts.push("or");
    } else if (!"^$*+?".includes(c)) literal += c;
  }
  flush();
  return parts.reduce((text, p, i) => (i === 0 ? p : text + (p === "or" || parts[i - 1] === "or" ? " " : " then ") + p), "");
}

// The top-level alternatives of `pattern` (a bar inside brackets or
// parentheses separates nothing at this level).
function alternatives(pattern: string): string[] {
  const out: string[] = [];
  let depth = 0;
  let inClass = false;
  let start = 0;
  for (let i = 0; i < pattern.length; i++) {
    const c = pattern[i];
    if (c === "\\") i++;
    else if (inClass) inClass = c !== "]";
    else if (c === "[") inClass = true;
    else if (c === "(") depth++;
    else if (c === ")") depth = Math.max(0, depth - 1);
    else if (c === "|" && depth === 0) {
      out.push(pattern.slice(start, i));
      start = i + 1;
    }
  }
  out.push(pattern.slice(start));
  return out;
}

export function patternWords(pattern: string): string {
  if (!SYNTAX.test(pattern)) return pattern;
  const words = alternatives(pattern)
    .map((a) => alternativeWords(a.replace(/^\((?:\?:)?(.*)\)$/, "$1")))
    .filter(Boolean);
  if (!words.length) return pattern;
  return words.length === 1 ? words[0] : `${words.slice(0, -1).join(", ")} or ${words[words.length - 1]}`;
}
