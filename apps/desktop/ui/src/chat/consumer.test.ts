import { describe, expect, it } from "vitest";
import { StreamConsumer, type StreamRecord } from "./consumer";

const rec = (seq: number, text = `t${seq}`): StreamRecord => ({
  seq,
  ts: "2026-01-01T00:00:00Z",
  event: { type: "assistant_text", text },
});

function consumer() {
  const drawn: number[] = [];
  const c = new StreamConsumer((r) => drawn.push(r.seq));
  const fetches: number[] = [];
  const log = [rec(1), rec(2), rec(3), rec(4), rec(5), rec(6), rec(7)];
  const fetchFrom = async (from: number) => {
    fetches.push(from);
    return log.filter((r) => r.seq >= from);
  };
  return { c, drawn, fetches, fetchFrom };
}

describe("stream consumer", () => {
  it("draws a record delivered twice once, and late ones not at all", () => {
    const { c, drawn } = consumer();
    for (const s of [3, 3, 4, 2, 5, 4]) c.accept(rec(s));
    expect(drawn).toEqual([3, 4, 5]);
  });

  it("catches up from the next seq, never below the turn's first, keeping records up to its last", async () => {
    const { c, drawn, fetches, fetchFrom } = consumer();
    c.accept(rec(3));
    await c.catchUp({ session_id: "s", first_seq: 2, last_seq: 5 }, fetchFrom);
    expect(fetches).toEqual([4]);
    expect(drawn).toEqual([3, 4, 5]);
  });

  it("a silent channel draws everything from first_seq to last_seq", async () => {
    const { c, drawn, fetches, fetchFrom } = consumer();
    await c.catchUp({ session_id: "s", first_seq: 3, last_seq: 6 }, fetchFrom);
    expect(fetches).toEqual([3]);
    expect(drawn).toEqual([3, 4, 5, 6]);
  });

  it("fetches nothing when last_seq is 0 or already drawn", async () => {
    const { c, fetches, fetchFrom } = consumer();
    await c.catchUp({ session_id: "s", first_seq: 0, last_seq: 0 }, fetchFrom);
    c.accept(rec(1));
    c.accept(rec(2));
    await c.catchUp({ session_id: "s", first_seq: 1, last_seq: 2 }, fetchFrom);
    expect(fetches).toEqual([]);
  });

  it("drops malformed records and refuses an unreadable catch-up", async () => {
    const { c, drawn } = consumer();
    for (const bad of [null, 1, "x", { seq: "1", ts: "", event: { type: "x" } }, { seq: 1.5, ts: "", event: { type: "x" } },
      { seq: 1, ts: "", event: [] }, { seq: 1, ts: "", event: { type: 3 } }, { seq: -1, ts: "", event: { type: "x" } }])
      expect(c.accept(bad)).toBe(false);
    expect(drawn).toEqual([]);
    await expect(c.catchUp({ session_id: "s", first_seq: 1, last_seq: 2 }, async () => ({ nope: 1 }))).rejects.toThrow();
  });
});
