// The notices the core records for the user, and which of them a place of
// the interface shows: the unseen ones of its kinds, the last of each kind,
// the kind that came first shown last.
import { momentText } from "./schedule";

export type NoticePlace = "connections" | "tasks";

export interface AppNotice {
  kind: string;
  at: string;
  seen: boolean;
}

const PLACES: Record<string, NoticePlace> = {
  connections_reset: "connections",
  scheduled_run_not_started: "tasks",
  scheduled_run_not_recorded: "tasks",
};

// Past this the answer is not one the core gives.
export const MAX_NOTICES = 500;

export function readNotices(v: unknown): AppNotice[] {
  if (!Array.isArray(v)) return [];
  const out: AppNotice[] = [];
  for (const n of v.slice(0, MAX_NOTICES)) {
    if (!n || typeof n !== "object") continue;
    const r = n as Record<string, unknown>;
    if (typeof r.kind !== "string" || r.kind.length > 64) continue;
    out.push({ kind: r.kind, at: typeof r.at === "string" ? r.at.slice(0, 64) : "", seen: r.seen === true });
  }
  return out;
}

export function noticesFor(place: NoticePlace, list: AppNotice[]): AppNotice[] {
  const last = new Map<string, AppNotice>();
  for (const n of list) if (!n.seen && PLACES[n.kind] === place) last.set(n.kind, n);
  // A Map keeps the order in which each kind first came.
  return [...last.values()].reverse();
}

export function noticeText(n: AppNotice, locale?: string): string {
  const date = momentText(n.at, locale) || "an unknown date";
  switch (n.kind) {
    case "connections_reset":
      return `Quenmoor couldn't read its list of connected accounts on ${date}, so the list was reset. Connect your accounts again to use them.`;
    case "scheduled_run_not_started":
      return `A scheduled run couldn't start on ${date}. If it keeps happening, copy the diagnostics from Settings › About & updates and email support.`;
    case "scheduled_run_not_recorded":
      return `A scheduled run ended on ${date}, but Quenmoor couldn't record how, so its history may be missing it.`;
    default:
      return "";
  }
}
