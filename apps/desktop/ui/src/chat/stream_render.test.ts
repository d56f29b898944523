// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { FIXTURES } from "./fixtures/markdown";
import { repairPartial } from "./repair";
import { type Clock, StreamingRenderer, drawFinal } from "./stream_render";

// Marker characters none of the fixtures shows once finished, outside code.
const STRAY = /[*~`|#>[\]]|(^|\n)\s*[-+]\s*$/;

function visibleText(el: HTMLElement): string {
  const copy = el.cloneNode(true) as HTMLElement;
  copy.querySelectorAll("pre, code, button, .caret").forEach((n) => n.remove());
  return copy.textContent ?? "";
}

class FakeClock implements Clock {
  t = 0;
  private queue: { id: number; cb: (t: number) => void }[] = [];
  private next = 1;
  now(): number {
    return this.t;
  }
  frame(cb: (t: number) => void): number {
    const id = this.next++;
    this.queue.push({ id, cb });
    return id;
  }
  cancel(id: number): void {
    this.queue = this.queue.filter((f) => f.id !== id);
  }
  // Runs one animation frame `ms` after the last.
  tick(ms = 16): void {
    this.t += ms;
    const due = this.queue;
    this.queue = [];
    for (const f of due) f.cb(this.t);
  }
  get waiting(): number {
    return this.queue.length;
  }
}

function oneShot(text: string): string {
  const el = document.createElement("div");
  drawFinal(el, text);
  return el.innerHTML;
}

describe("streaming Markdown", () => {
  for (const [name, text] of Object.entries(FIXTURES)) {
    it(`every prefix of ${name} draws without stray markers, and the end equals one shot`, () => {
      const el = document.createElement("div");
      const r = new StreamingRenderer(el, new FakeClock());
      for (let n = 1; n <= text.length; n++) {
        r.drawPartial(text.slice(0, n));
        const shown = visibleText(el);
        expect(shown, `prefix ${n}: ${JSON.stringify(text.slice(0, n))}`).not.toMatch(STRAY);
        expect(shown).not.toMatch(/[\ud800-\udbff](?![\udc00-\udfff])/);
        // The same prefix drawn fresh looks the same as drawn on top of the last.
        if (n % 37 === 0) {
          const fresh = document.createElement("div");
          new StreamingRenderer(fresh, new FakeClock()).drawPartial(text.slice(0, n));
          expect(visibleText(fresh)).toBe(shown);
        }
      }
      r.update(text);
      r.finishNow();
      expect(el.innerHTML).toBe(oneShot(text));
      expect(el.querySelector(".caret")).toBeNull();
    });
  }

  it("shows an unfinished bold span bold while streaming and as written at the end", () => {
    const el = document.createElement("div");
    const r = new StreamingRenderer(el, new FakeClock());
    r.drawPartial("Keep this **very imp");
    expect(el.querySelector("strong")?.textContent).toBe("very imp");
    r.update("Keep this **very imp");
    r.finishNow();
    expect(el.textContent!.trim()).toBe("Keep this **very imp");
  });

  it("hides a table until its delimiter row and a first data row arrive", () => {
    expect(repairPartial("Intro\n\n| a | b |").trim()).toBe("Intro");
    expect(repairPartial("Intro\n\n| a | b |\n|---|---|").trim()).toBe("Intro");
    const el = document.createElement("div");
    new StreamingRenderer(el, new FakeClock()).drawPartial("Intro\n\n| a | b |\n|---|---|\n| 1");
    expect(el.querySelectorAll("table tbody tr").length).toBe(1);
  });

  it("shows an unfinished link as its text", () => {
    expect(repairPartial("see [the site](https://exa")).toBe("see the site");
    expect(repairPartial("see [the si")).toBe("see the si");
    expect(repairPartial("line\n[ref")).toBe("line\n");
  });

  it("leaves an open code fence alone and puts the caret before its last line break", () => {
    const text = "```js\nlet a = 1 **\n";
    expect(repairPartial(text)).toBe(text);
    const el = document.createElement("div");
    new StreamingRenderer(el, new FakeClock()).drawPartial(text);
    expect(el.querySelector("code .caret")).not.toBeNull();
    expect(el.querySelector(".copy-code")).toBeNull();
  });

  it("redraws only the blocks that changed", () => {
    const el = document.createElement("div");
    const r = new StreamingRenderer(el, new FakeClock());
    r.drawPartial("one\n\ntwo\n\nthree\n\nfou");
    const first = el.querySelector(".md-block");
    const before = r.parses;
    r.drawPartial("one\n\ntwo\n\nthree\n\nfour");
    expect(r.parses - before).toBe(1);
    expect(el.querySelector(".md-block")).toBe(first);
  });

  it("reveals at a readable pace under a fake clock and finishes within 400 ms of the flush", async () => {
    const clock = new FakeClock();
    const el = document.createElement("div");
    const r = new StreamingRenderer(el, clock);
    r.update("Hello there, this is a short reply.");
    clock.tick();
    // First step: 16 ms at the backlog's rate (35 / 220 per ms) reveals 2 characters.
    expect(visibleText(el).trim()).toBe("He");
    for (let i = 0; i < 5; i++) clock.tick(16);
    const partway = visibleText(el).trim().length;
    expect(partway).toBeGreaterThan(2);
    expect(partway).toBeLessThan(35);
    r.update("Hello there, this is a short reply. ".repeat(40));
    let finished = false;
    void r.flush().then(() => (finished = true));
    const flushedAt = clock.t;
    while (!r.done && clock.t - flushedAt < 1000) clock.tick(16);
    await Promise.resolve();
    expect(finished).toBe(true);
    expect(clock.t - flushedAt).toBeLessThanOrEqual(416);
    expect(el.innerHTML).toBe(oneShot(r.text));
  });

  it("caps a frame's time at 100 ms and never splits a surrogate pair", () => {
    const clock = new FakeClock();
    const el = document.createElement("div");
    const r = new StreamingRenderer(el, clock);
    const text = "🚀".repeat(400);
    r.update(text);
    clock.tick();
    clock.tick(5000);
    // 100 ms at 800/220 per ms is 363 code units, rounded up to a whole pair.
    const shown = (el.textContent ?? "").trim();
    expect(shown.length % 2).toBe(0);
    expect(shown.length).toBeLessThan(400);
  });

  it("flushes at once when nothing is left to reveal", async () => {
    const clock = new FakeClock();
    const el = document.createElement("div");
    const r = new StreamingRenderer(el, clock);
    await r.flush();
    expect(r.done).toBe(true);
    expect(clock.waiting).toBe(0);
  });
});
