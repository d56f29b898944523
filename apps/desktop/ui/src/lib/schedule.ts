// A task's schedule as the scheduler sends and receives it, and how the page
// words it: the schedule, a task's summary, a run's status and its last run.
// Times are the user's locale's unless a locale is given.

export const DAYS = ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"] as const;
export type Day = (typeof DAYS)[number];

export type Schedule =
  | { kind: "hourly"; minute: number }
  | { kind: "daily"; time: string }
  | { kind: "weekdays"; time: string }
  | { kind: "weekly"; time: string; days: Day[] }
  | { kind: "monthly"; time: string; day: number };

export type ScheduleKind = Schedule["kind"];
export const SCHEDULE_KINDS: ScheduleKind[] = ["hourly", "daily", "weekdays", "weekly", "monthly"];

const TIME = /^([01]\d|2[0-3]):([0-5]\d)$/;

export function clampInt(v: unknown, min: number, max: number, otherwise: number): number {
  const n = typeof v === "number" ? v : typeof v === "string" && v.trim() !== "" ? Number(v) : NaN;
  if (!Number.isFinite(n)) return otherwise;
  return Math.min(max, Math.max(min, Math.trunc(n)));
}

// A schedule from the core; anything not a schedule reads as none.
export function readSchedule(v: unknown): Schedule | null {
  if (!v || typeof v !== "object") return null;
  const s = v as Record<string, unknown>;
  const time = typeof s.time === "string" && TIME.test(s.time) ? s.time : null;
  switch (s.kind) {
    case "hourly":
      return { kind: "hourly", minute: clampInt(s.minute, 0, 59, 0) };
    case "daily":
    case "weekdays":
      return time ? { kind: s.kind, time } : null;
    case "weekly": {
      if (!time || !Array.isArray(s.days)) return null;
      return { kind: "weekly", time, days: DAYS.filter((d) => (s.days as unknown[]).includes(d)) };
    }
    case "monthly":
      return time ? { kind: "monthly", time, day: clampInt(s.day, 1, 31, 1) } : null;
    default:
      return null;
  }
}

export function ordinal(n: number): string {
  const last2 = n % 100;
  if (last2 >= 11 && last2 <= 13) return `${n}th`;
  const last = n % 10;
  return `${n}${last === 1 ? "st" : last === 2 ? "nd" : last === 3 ? "rd" : "th"}`;
}

// "HH:MM" in the locale's hour and two-digit minute.
export function timeText(time: string, locale?: string): string {
  const m = TIME.exec(time);
  if (!m) return time;
  const d = new Date(2000, 0, 3, Number(m[1]), Number(m[2]));
  return d.toLocaleTimeString(locale, { hour: "numeric", minute: "2-digit" });
}

export function scheduleText(s: Schedule, locale?: string): string {
  switch (s.kind) {
    case "hourly":
      return s.minute === 0 ? "Every hour, on the hour" : `Every hour at ${s.minute} past`;
    case "daily":
      return `Every day at ${timeText(s.time, locale)}`;
    case "weekdays":
      return `Weekdays at ${timeText(s.time, locale)}`;
    case "weekly":
      return `Every ${DAYS.filter((d) => s.days.includes(d)).join(", ")} at ${timeText(s.time, locale)}`;
    case "monthly":
      return `Monthly on the ${ordinal(s.day)} at ${timeText(s.time, locale)}`;
  }
}

export function summaryText(task: { schedule: Schedule | null; enabled: boolean }, locale?: string): string {
  if (!task.schedule) return "Manual";
  const words = scheduleText(task.schedule, locale);
  return task.enabled ? words : `Paused · ${words}`;
}

const STATUS: Record<string, string> = {
  queued: "Waiting",
  running: "Running",
  done: "Done",
  nothing_new: "Nothing new",
  partial: "Partly done",
  blocked: "Needs you",
  failed: "Failed",
  skipped: "Skipped",
};

export function statusLabel(status: string): string {
  return STATUS[status] ?? status;
}

export interface RunWords {
  status: string;
  started_at: string | null;
  scheduled_for: string | null;
  reason: string | null;
}

// A moment as weekday, day, month, hour and minute.
export function momentText(iso: string | null, locale?: string): string {
  const t = iso ? Date.parse(iso) : NaN;
  if (!Number.isFinite(t)) return "";
  return new Date(t).toLocaleString(locale, { weekday: "short", day: "numeric", month: "short", hour: "numeric", minute: "2-digit" });
}

export function lastRunText(run: RunWords | null, locale?: string): string {
  if (!run) return "No runs yet";
  const when = momentText(run.started_at ?? run.scheduled_for, locale);
  return `${statusLabel(run.status)}${when ? ` ${when}` : ""}${run.reason ? ` · ${run.reason}` : ""}`;
}

// The name a task is typed by after "/".
export function slashName(name: string): string {
  return name
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-+|-+$/g, "");
}
