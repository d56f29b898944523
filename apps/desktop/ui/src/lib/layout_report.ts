// What a measured frame's posted report becomes before it goes to the core:
// the frame's own size, at most ten findings of each kind, texts cut to
// their limits in code points, lone surrogates written as U+FFFD, so that
// whatever a page posts the core can read it back.

export interface LayoutFinding {
  selector: string;
  detail: string;
}

export interface WidthReport {
  width: number;
  height: number;
  blocking: LayoutFinding[];
  warnings: LayoutFinding[];
  error?: string;
}

export const MAX_FINDINGS = 10;
export const MAX_SELECTOR = 200;
export const MAX_DETAIL = 300;

// `text` cut to `most` code points, each lone surrogate replaced.
export function cutText(text: unknown, most: number): string {
  if (typeof text !== "string") return "";
  let out = "";
  let count = 0;
  for (let i = 0; i < text.length && count < most; i++, count++) {
    const unit = text.charCodeAt(i);
    if (unit >= 0xd800 && unit <= 0xdbff && i + 1 < text.length) {
      const next = text.charCodeAt(i + 1);
      if (next >= 0xdc00 && next <= 0xdfff) {
        out += text[i] + text[i + 1];
        i++;
        continue;
      }
    }
    out += unit >= 0xd800 && unit <= 0xdfff ? "\uFFFD" : text[i];
  }
  return out;
}

function findings(list: unknown): LayoutFinding[] {
  if (!Array.isArray(list)) return [];
  const out: LayoutFinding[] = [];
  // Read by index up to the cut: a page's array may be huge or patched.
  const n = Math.min(list.length >>> 0, MAX_FINDINGS);
  for (let i = 0; i < n; i++) {
    const entry: unknown = list[i];
    const r = (entry && typeof entry === "object" ? entry : {}) as Record<string, unknown>;
    out.push({ selector: cutText(r.selector, MAX_SELECTOR), detail: cutText(r.detail, MAX_DETAIL) });
  }
  return out;
}

// The report for the frame of `size` from the data a page posted.
export function reportFrom(data: Record<string, unknown>, size: { width: number; height: number }): WidthReport {
  const report: WidthReport = { width: size.width, height: size.height, blocking: findings(data.blocking), warnings: findings(data.warnings) };
  const error = cutText(data.error, MAX_DETAIL);
  if (error) report.error = error;
  return report;
}

export function notFinished(size: { width: number; height: number }): WidthReport {
  return { width: size.width, height: size.height, blocking: [], warnings: [], error: "the page didn't finish loading" };
}
