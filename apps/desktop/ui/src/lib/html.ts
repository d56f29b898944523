// Templates that escape every interpolated value unless it is marked as
// already-safe markup. Data from the core, the store or the user only ever
// reaches the page through these.

const SAFE = Symbol("safe-html");

export interface SafeHtml {
  readonly [SAFE]: true;
  readonly text: string;
  toString(): string;
}

function safe(text: string): SafeHtml {
  return { [SAFE]: true, text, toString: () => text };
}

export function isSafe(v: unknown): v is SafeHtml {
  return typeof v === "object" && v !== null && (v as Record<symbol, unknown>)[SAFE] === true;
}

const ESCAPES: Record<string, string> = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };

export function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (c) => ESCAPES[c]);
}

// Markup that was made by our own code (a template, an icon, sanitised
// Markdown). Never call it on outside text.
export function raw(markup: string): SafeHtml {
  return safe(markup);
}

function piece(v: unknown): string {
  if (v === null || v === undefined || v === false) return "";
  if (isSafe(v)) return v.text;
  if (Array.isArray(v)) return v.map(piece).join("");
  return escapeHtml(String(v));
}

export function html(strings: TemplateStringsArray, ...values: unknown[]): SafeHtml {
  let out = strings[0];
  for (let i = 0; i < values.length; i++) out += piece(values[i]) + strings[i + 1];
  return safe(out);
}

// Replaces an element's children by a template's markup.
export function setHtml(el: Element, markup: SafeHtml): void {
  el.innerHTML = markup.text;
}

export function fragment(markup: SafeHtml): DocumentFragment {
  const t = document.createElement("template");
  t.innerHTML = markup.text;
  return t.content;
}

export function element<T extends Element = HTMLElement>(markup: SafeHtml): T {
  const first = fragment(markup).firstElementChild;
  if (!first) throw new Error("template made no element");
  return first as unknown as T;
}
