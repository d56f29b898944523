// The quiet deadline on a fake clock: when it fires after each pattern of
// pokes, that many pokes set one timer, and that a stop holds.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { QuietTimer } from "./quiet_timer";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

// Pokes at the given times (ms from the start), and a stop; the times it
// fired by `until`.
async function firedAt(pokes: number[], until: number, stopAt: number | null = null): Promise<number[]> {
  const fired: number[] = [];
  const t = new QuietTimer(100, () => fired.push(Date.now() - start));
  const start = Date.now();
  const events = [...pokes.map((at) => ({ at, run: () => t.poke() })), ...(stopAt === null ? [] : [{ at: stopAt, run: () => t.stop() }])];
  events.sort((a, b) => a.at - b.at);
  let now = 0;
  for (const e of events) {
    await vi.advanceTimersByTimeAsync(e.at - now);
    now = e.at;
    e.run();
  }
  await vi.advanceTimersByTimeAsync(until - now);
  t.stop();
  return fired;
}

describe("a quiet timer", () => {
  it.each<[string, number[], number | null, number[]]>([
    ["one poke", [0], null, [100]],
    ["a poke just before it is due", [0, 99], null, [199]],
    ["pokes all along", [0, 30, 60, 90, 120, 150], null, [250]],
    ["a poke after it fired starts it again", [0, 150], null, [100, 250]],
    ["a poke as it fires starts it again", [0, 100], null, [100, 200]],
    ["stopped before it is due", [0, 50], 80, []],
    ["stopped at once", [0], 0, []],
    ["poked again after a stop", [0, 50], 20, [150]],
  ])("%s", async (_, pokes, stopAt, at) => {
    expect(await firedAt(pokes, 400, stopAt)).toEqual(at);
  });

  it("sets one timer for any number of pokes before it is due", async () => {
    const set = vi.spyOn(globalThis, "setTimeout");
    const t = new QuietTimer(100, () => {});
    for (let i = 0; i < 1000; i++) t.poke();
    await vi.advanceTimersByTimeAsync(50);
    for (let i = 0; i < 1000; i++) t.poke();
    expect(set).toHaveBeenCalledTimes(1);
    expect(vi.getTimerCount()).toBe(1);
    t.stop();
    expect(vi.getTimerCount()).toBe(0);
    set.mockRestore();
  });
});
