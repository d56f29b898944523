// Assistant text as Markdown: GitHub-flavoured, single line breaks kept, raw
// HTML shown as text, and the result cleaned to a short allow-list.
import DOMPurify from "dompurify";
import { Lexer, Marked, Tokenizer, type MarkedOptions, type Token } from "marked";
import { escapeHtml } from "./html";
import { tuneRules } from "./marked_rules";

const ALLOWED_TAGS = [
  "p", "br", "strong", "em", "del", "a", "h1", "h2", "h3", "h4", "h5", "h6", "ul", "ol", "li",
  "blockquote", "pre", "code", "hr", "table", "thead", "tbody", "tr", "th", "td", "input",
];
const ALLOWED_ATTR = ["href", "title", "start", "type", "checked", "disabled", "target", "rel"];

const OPTIONS = { gfm: true, breaks: true, async: false } as const;

// A lexer with the rules tuned for the webview (same tokens as the stock ones).
function lexer(options?: MarkedOptions): Lexer {
  const tokenizer = new Tokenizer();
  const made = new Lexer({ ...options, tokenizer });
  tokenizer.rules = tuneRules(tokenizer.rules);
  return made;
}

const marked = new Marked(OPTIONS);
marked.use({
  hooks: {
    provideLexer(block?: boolean) {
      return block === false ? Lexer.lexInline : (src: string, options?: MarkedOptions): Token[] => lexer(options).lex(src);
    },
  },
  renderer: {
    // A block of HTML reads as a paragraph of its own text; inline HTML as text.
    html(token) {
      const text = escapeHtml(token.text);
      return token.block ? `<p>${text.trimEnd()}</p>\n` : text;
    },
  },
});

const LEADING_INVISIBLE = /^[\u200b\u200c\u200d\u2060\ufeff]/;

let instance: ReturnType<typeof DOMPurify> | null = null;
// Bound to this page's window when first used; a cleaner that cannot work here
// would hand markup back unchanged, so it is refused instead.
function purifier(): ReturnType<typeof DOMPurify> {
  if (!instance) {
    const made = DOMPurify(window);
    if (!made.isSupported) throw new Error("the Markdown cleaner cannot run in this page");
    instance = made;
    made.addHook("afterSanitizeAttributes", (node) => {
      if (node.nodeName === "A") {
        const a = node as HTMLAnchorElement;
        const href = a.getAttribute("href");
        a.setAttribute("target", "_blank");
        a.setAttribute("rel", "noopener noreferrer");
        if (href) {
          a.setAttribute("title", href);
          const host = linkHost(href);
          if (host) a.setAttribute("data-host", host);
        }
      } else if (node.nodeName === "INPUT") {
        node.setAttribute("type", "checkbox");
        node.setAttribute("disabled", "");
      }
    });
  }
  return instance;
}

export function linkHost(href: string): string {
  try {
    return new URL(href).hostname.toLowerCase();
  } catch {
    return "";
  }
}

export function sanitize(markup: string): string {
  return purifier().sanitize(markup, {
    ALLOWED_TAGS,
    ALLOWED_ATTR,
    ALLOW_DATA_ATTR: false,
    ALLOW_ARIA_ATTR: false,
  }) as unknown as string;
}

// Many texts at once, as drawing a chat's history needs: one cleaning pass
// over all of them, each wrapped in a section of its own. Nothing inside a
// text can close its section, since raw HTML in it is shown as text.
export function renderMarkdownMany(texts: string[]): DocumentFragment[] {
  if (!texts.length) return [];
  const joined = texts.map((t) => `<section>${marked.parse(t.replace(LEADING_INVISIBLE, "")) as string}</section>`).join("");
  const clean = purifier().sanitize(joined, {
    ALLOWED_TAGS: [...ALLOWED_TAGS, "section"],
    ALLOWED_ATTR,
    ALLOW_DATA_ATTR: false,
    ALLOW_ARIA_ATTR: false,
    RETURN_DOM_FRAGMENT: true,
  }) as unknown as DocumentFragment;
  const out = Array.from(clean.children).map((section) => {
    const f = document.createDocumentFragment();
    f.append(...Array.from(section.childNodes));
    return f;
  });
  if (out.length !== texts.length) throw new Error("the messages could not be drawn");
  return out;
}


// The parser's markup of a text, before cleaning (for the benchmarks'
// breakdown).
export function parseOnly(text: string): string {
  return marked.parse(text) as string;
}

// Parsed and cleaned markup of one whole text.
export function renderMarkdown(text: string): string {
  const source = text.replace(LEADING_INVISIBLE, "");
  return sanitize(marked.parse(source) as string);
}

// Top-level tokens of a text, for the streaming renderer's block split.
export function lexBlocks(text: string): { raw: string; type: string }[] {
  return lexer(marked.defaults).lex(text) as unknown as { raw: string; type: string }[];
}

// A Word document's drawing, cleaned by the same cleaner as the messages: its
// own elements only, scripts and frames gone with their content, no
// attribute but the renderer's own classes and marks, an image's alt text,
// and a picture's source when it is an embedded PNG, JPEG, GIF or WebP.
const DOCUMENT_TAGS = [
  "article", "h1", "h2", "h3", "h4", "h5", "h6", "p", "br", "strong", "em", "u", "span", "img", "div",
  "table", "thead", "tbody", "tr", "td", "th", "ul", "ol", "li",
];
const PICTURE_SOURCE = /^data:image\/(png|jpeg|gif|webp);base64,[A-Za-z0-9+/=\s]*$/;

export function cleanDocument(markup: string, ownClass: (name: string) => boolean): DocumentFragment {
  const clean = purifier().sanitize(markup, {
    ALLOWED_TAGS: DOCUMENT_TAGS,
    ALLOWED_ATTR: ["class", "alt", "src", "title", "data-change", "data-para"],
    ALLOW_DATA_ATTR: false,
    ALLOW_ARIA_ATTR: false,
    ALLOW_UNKNOWN_PROTOCOLS: false,
    FORBID_CONTENTS: ["script", "style", "iframe", "frame", "frameset", "object", "embed", "link", "meta", "noscript", "template"],
    KEEP_CONTENT: true,
    ADD_DATA_URI_TAGS: ["img"],
    RETURN_DOM_FRAGMENT: true,
  }) as unknown as DocumentFragment;
  for (const el of Array.from(clean.querySelectorAll("*"))) {
    const kept = Array.from(el.classList).filter(ownClass);
    if (kept.length) el.setAttribute("class", kept.join(" "));
    else el.removeAttribute("class");
    if (el.hasAttribute("src") && (el.nodeName !== "IMG" || !PICTURE_SOURCE.test(el.getAttribute("src")!))) el.removeAttribute("src");
    if (el.hasAttribute("alt") && el.nodeName !== "IMG") el.removeAttribute("alt");
  }
  return clean;
}
