// A long chat comes from the store a page at a time, newest first. The page
// draws whole exchanges only: everything from a message (or the notice of a
// task run) up to the next one. Plan cards, sources, work logs and the turn's
// heading all belong to one exchange, so exchanges drawn apart look exactly
// as the chat drawn in one go. A page's head, the tail of an exchange that
// began on an older page, waits for that page.
import { StreamConsumer, type StreamRecord } from "./consumer";

// Events asked for per page; the core allows 1 to 2000.
export const PAGE_SIZE = 200;

const STARTS = ["user_message", "task_run_started", "scheduled_run_started"];

export interface Page {
  events: StreamRecord[];
  // The seq to ask the page before this one with; null at the chat's start.
  before: number | null;
}

// The answer of `chat_events` asked for a page, or null when it is not one.
// Records out of order or malformed are left out, as on the channel.
export function readPage(v: unknown): Page | null {
  if (!v || typeof v !== "object" || Array.isArray(v)) return null;
  const o = v as Record<string, unknown>;
  if (!Array.isArray(o.events)) return null;
  const before = o.before;
  if (before !== null && !(Number.isSafeInteger(before) && (before as number) > 0)) return null;
  const events: StreamRecord[] = [];
  const order = new StreamConsumer((r) => events.push(r));
  for (const r of o.events) {
    // The cursor is the page's first seq; anything older belongs to the
    // next page and would be drawn twice.
    if (before === null || (r as StreamRecord)?.seq >= (before as number)) order.accept(r);
  }
  return { events, before: before as number | null };
}

function startsExchange(records: StreamRecord[], i: number): boolean {
  return STARTS.includes(records[i].event.type) && (i === 0 || !STARTS.includes(records[i - 1].event.type));
}

// Splits records into the head that belongs to an exchange begun on an older
// page and the whole exchanges after it. At the chat's start (`atStart`)
// nothing is held back.
export function splitExchanges(records: StreamRecord[], atStart: boolean): { head: StreamRecord[]; whole: StreamRecord[] } {
  if (atStart) return { head: [], whole: records };
  for (let i = 0; i < records.length; i++) {
    if (startsExchange(records, i)) return { head: records.slice(0, i), whole: records.slice(i) };
  }
  return { head: records, whole: [] };
}

// Splits records read below what is drawn into the whole exchanges and the
// tail, from the last exchange's start, that may go on in the page after.
// At the chat's end (`atEnd`) nothing is held back.
export function splitLastExchange(records: StreamRecord[], atEnd: boolean): { whole: StreamRecord[]; tail: StreamRecord[] } {
  if (atEnd) return { whole: records, tail: [] };
  for (let i = records.length - 1; i > 0; i--) {
    if (startsExchange(records, i)) return { whole: records.slice(0, i), tail: records.slice(i) };
  }
  return { whole: [], tail: records };
}
