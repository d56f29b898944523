// The dashboard dialog's words: how old the data is, and what the layout
// check's result says. Pure functions.

const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

// Whole calendar days from `then` to `now`, both on this computer's clock.
function calendarDays(then: Date, now: Date): number {
  const a = Date.UTC(then.getFullYear(), then.getMonth(), then.getDate());
  const b = Date.UTC(now.getFullYear(), now.getMonth(), now.getDate());
  return Math.round((b - a) / 86400000);
}

export function dataAge(then: Date, now: Date = new Date()): string {
  const days = Math.max(0, calendarDays(then, now));
  if (days === 0) return "today";
  if (days === 1) return "yesterday";
  if (days < 60) return `${days} days ago`;
  const months = Math.round(days / 30.44);
  if (months < 24) return `${months} months ago`;
  return `${Math.round(days / 365.25)} years ago`;
}

// " · Data as of 3 Mar 2026 (2 days ago)", or "" when the time is unknown
// or doesn't read.
export function dataAsOfText(asOf: unknown, now: Date = new Date()): string {
  if (typeof asOf !== "string" || !asOf) return "";
  const then = new Date(asOf);
  if (Number.isNaN(then.getTime())) return "";
  return ` · Data as of ${then.getDate()} ${MONTHS[then.getMonth()]} ${then.getFullYear()} (${dataAge(then, now)})`;
}

export interface LayoutItem {
  width: number;
  selector: string;
  detail: string;
}

export interface LayoutResult {
  checked: boolean;
  publishable: boolean;
  message: string;
  blocking: LayoutItem[];
  warnings: LayoutItem[];
}

function items(v: unknown): LayoutItem[] {
  if (!Array.isArray(v)) return [];
  return v
    .filter((x): x is Record<string, unknown> => !!x && typeof x === "object")
    .map((x) => ({ width: typeof x.width === "number" ? x.width : 0, selector: String(x.selector ?? ""), detail: String(x.detail ?? "") }));
}

// Whatever the core sent, as a result the dialog can word.
export function readLayoutResult(v: unknown): LayoutResult {
  const r = (v && typeof v === "object" ? v : {}) as Record<string, unknown>;
  return {
    checked: r.checked === true,
    publishable: r.publishable === true,
    message: typeof r.message === "string" ? r.message : "",
    blocking: items(r.blocking),
    warnings: items(r.warnings),
  };
}

export interface LayoutWords {
  headline: string;
  lines: string[];  // one per blocking item
  warningsLabel: string | null;
  warnings: string[];
}

export function layoutWords(result: LayoutResult): LayoutWords {
  const line = (i: LayoutItem) => `${i.width} px ${i.selector} ${i.detail}`;
  const n = result.warnings.length;
  const warnings = { warningsLabel: n ? `${n} warning${n === 1 ? "" : "s"}` : null, warnings: result.warnings.map(line) };
  if (result.publishable) return { headline: "Layout checked. Nothing scrolls sideways on a phone, tablet or desktop.", lines: [], ...warnings };
  if (!result.checked || !result.blocking.length) return { headline: `Layout not checked. ${result.message}`.trimEnd(), lines: [], ...warnings };
  return { headline: "Layout check failed: content is wider than the screen. Ask Quenmoor to fix it.", lines: result.blocking.map(line), ...warnings };
}

export const PREVIEW_SIZES = [
  { key: "phone", label: "Phone", width: 375, height: 812 },
  { key: "tablet", label: "Tablet", width: 768, height: 1024 },
  { key: "desktop", label: "Desktop", width: 0, height: 0 },
] as const;
