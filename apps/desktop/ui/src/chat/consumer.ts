// One turn's records, from the channel and then from the stored log. The
// stored log is the truth: records arrive late, twice or not at all on the
// channel, and the catch-up fills in whatever was missed, never drawing a
// record twice or one that came after the turn.

import type { StreamRecord, TurnAnswer, UiEvent } from "../state/records";

export type { StreamRecord, TurnAnswer, UiEvent };

export function isStreamRecord(v: unknown): v is StreamRecord {
  if (!v || typeof v !== "object") return false;
  const r = v as Record<string, unknown>;
  const e = r.event as Record<string, unknown> | undefined;
  return (
    typeof r.seq === "number" &&
    Number.isSafeInteger(r.seq) &&
    r.seq > 0 &&
    typeof r.ts === "string" &&
    !!e &&
    typeof e === "object" &&
    !Array.isArray(e) &&
    typeof e.type === "string"
  );
}

export function isTurnAnswer(v: unknown): v is TurnAnswer {
  if (!v || typeof v !== "object") return false;
  const a = v as Record<string, unknown>;
  return (
    Number.isSafeInteger(a.first_seq) &&
    Number.isSafeInteger(a.last_seq) &&
    (a.first_seq as number) >= 0 &&
    (a.last_seq as number) >= 0
  );
}

export class StreamConsumer {
  highest = 0;
  readonly records: StreamRecord[] = [];

  constructor(private readonly draw: (record: StreamRecord) => void) {}

  // One record from either source; false when it was dropped.
  accept(record: unknown): boolean {
    if (!isStreamRecord(record) || record.seq <= this.highest) return false;
    this.highest = record.seq;
    this.records.push(record);
    this.draw(record);
    return true;
  }

  // Fetches what the channel did not deliver, from the larger of the next
  // sequence number and the turn's first, keeping records up to its last.
  async catchUp(answer: TurnAnswer, fetchFrom: (from: number) => Promise<unknown>): Promise<void> {
    if (this.highest >= answer.last_seq) return;
    const from = Math.max(this.highest + 1, answer.first_seq);
    const got = await fetchFrom(from);
    if (!Array.isArray(got)) throw new Error("The chat's events came back in a form Quenmoor can't read.");
    for (const record of got) {
      if (isStreamRecord(record) && record.seq <= answer.last_seq) this.accept(record);
    }
  }
}
