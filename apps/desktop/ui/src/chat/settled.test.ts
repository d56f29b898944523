// @vitest-environment jsdom
// The finished exchanges of a long chat kept in one block: which items go
// into it and which stay, the order and texts kept, older pages put into
// it; and a long chat streaming a reply under a view that follows its end
// or stays where the reader scrolled to.
import { beforeEach, describe, expect, it } from "vitest";
import { app } from "../app/app";
import { setInvoke } from "../app/core";
import type { StreamRecord } from "./consumer";
import { bindScrolling, openChat } from "./history";
import { allShown } from "./reveal";
import { LOOSE, prependItems, settle, settledBlock, transcriptItems } from "./settled";
import { freshPage } from "./test_page";
import { runTurn } from "./turns";

const CHAT = "00000000-0000-4000-8000-0000000000bb";

beforeEach(freshPage);

function items(n: number, cls = (_i: number) => "message"): HTMLElement {
  const container = document.createElement("div");
  for (let i = 0; i < n; i++) {
    const el = document.createElement("div");
    el.className = cls(i);
    el.textContent = `item ${i}`;
    container.appendChild(el);
  }
  return container;
}

const texts = (els: Element[]) => els.map((e) => e.textContent);
const none = () => false;

describe("settling a transcript", () => {
  it("moves all but the last items once twice as many are loose, in order", () => {
    const c = items(2 * LOOSE - 1);
    settle(c, none);
    expect(settledBlock(c)).toBeNull();
    const d = items(2 * LOOSE + 5);
    const before = texts(Array.from(d.children));
    settle(d, none);
    const block = settledBlock(d)!;
    expect(block.childElementCount).toBe(LOOSE + 5);
    expect(d.childElementCount).toBe(LOOSE + 1);
    expect(texts(transcriptItems(d))).toEqual(before);
    // More items later join the same block, at its end.
    for (let i = 0; i < LOOSE; i++) d.appendChild(Object.assign(document.createElement("div"), { textContent: `more ${i}` }));
    settle(d, none);
    expect(settledBlock(d)).toBe(block);
    expect(d.childElementCount).toBe(LOOSE + 1);
    expect(texts(transcriptItems(d))).toEqual([...before, ...Array.from({ length: LOOSE }, (_, i) => `more ${i}`)]);
  });

  const stops: [string, (i: number) => string, ((el: Element) => boolean) | null][] = [
    ["an item changed in place", () => "message", (el) => el.textContent === "item 10"],
    ["an item held back", (i) => (i === 10 ? "message later" : "message"), null],
    ["the welcome", (i) => (i === 10 ? "welcome" : "message"), null],
  ];
  for (const [name, cls, live] of stops)
    it(`stops at ${name}`, () => {
      const c = items(3 * LOOSE, cls);
      settle(c, live ?? none);
      expect(texts(Array.from(settledBlock(c)!.children))).toEqual(Array.from({ length: 10 }, (_, i) => `item ${i}`));
      expect(texts(transcriptItems(c))).toEqual(Array.from({ length: 3 * LOOSE }, (_, i) => `item ${i}`));
    });

  it("puts an older page into the block, before its items", () => {
    const c = items(2 * LOOSE);
    prependItems(c, [Object.assign(document.createElement("div"), { textContent: "older" })]);
    expect(c.firstElementChild!.textContent).toBe("older");
    settle(c, none);
    prependItems(c, [Object.assign(document.createElement("div"), { textContent: "oldest" })]);
    expect(settledBlock(c)!.firstElementChild!.textContent).toBe("oldest");
    expect(transcriptItems(c)[1].textContent).toBe("older");
  });
});

describe("a reply streaming at the end of a long chat", () => {
  let top = 0;
  // Every item of the transcript 100 pixels high plus a pixel per character,
  // in a view of 600.
  function geometry(m: HTMLElement) {
    const height = () => {
      const c = m.firstElementChild;
      return c ? transcriptItems(c).reduce((a, el) => a + 100 + (el.textContent?.length ?? 0), 0) : 0;
    };
    Object.defineProperty(m, "clientHeight", { get: () => 600 });
    Object.defineProperty(m, "scrollHeight", { get: height });
    Object.defineProperty(m, "scrollTop", {
      get: () => top,
      set: (v: number) => {
        top = Math.max(0, Math.min(v, height() - 600));
        m.dispatchEvent(new Event("scroll"));
      },
    });
    return height;
  }

  const frame = () => new Promise<void>((resolve) => requestAnimationFrame(() => resolve()));

  // `during` runs after the fifth piece of each reply.
  function fakeCore(log: StreamRecord[], during: () => void) {
    let seq = log.length;
    const rec = (event: Record<string, unknown>): StreamRecord => ({ seq: ++seq, ts: new Date(Date.UTC(2026, 0, 2, 0, 0, seq)).toISOString(), event: event as StreamRecord["event"] });
    setInvoke(async <T,>(cmd: string, args: Record<string, unknown> = {}): Promise<T> => {
      if (cmd === "chat_events") return (args.limit !== undefined ? { events: log, before: null } : log.filter((r) => r.seq >= ((args.from as number) ?? 0))) as T;
      if (cmd === "run_turn") {
        const ch = args.onEvent as { onmessage: (m: unknown) => void };
        const first = seq + 1;
        const put = (r: StreamRecord) => {
          log.push(r);
          ch.onmessage(r);
        };
        put(rec({ type: "user_message", text: String(args.text), attachments: [] }));
        for (let i = 0; i < 20; i++) {
          put(rec({ type: "assistant_text", text: `a few more words of the reply, piece ${i}. ` }));
          await frame();
          if (i === 5) during();
        }
        put(rec({ type: "turn_ended", reason: "complete" }));
        return { session_id: args.sessionId, first_seq: first, last_seq: seq } as T;
      }
      return null as T;
    });
  }

  function longLog(exchanges: number): StreamRecord[] {
    const log: StreamRecord[] = [];
    let seq = 0;
    for (let i = 0; i < exchanges; i++)
      for (const event of [{ type: "user_message", text: `question ${i}`, attachments: [] }, { type: "assistant_text", text: `answer ${i}` }, { type: "turn_ended", reason: "complete" }])
        log.push({ seq: ++seq, ts: new Date(Date.UTC(2026, 0, 1, 0, 0, seq)).toISOString(), event: event as StreamRecord["event"] });
    return log;
  }

  it("keeps the view at the end while the reader follows it, and where the reader scrolled to otherwise", async () => {
    const m = document.getElementById("messages")!;
    const height = geometry(m);
    bindScrolling();
    const log = longLog(40);
    let during = () => {};
    fakeCore(log, () => during());
    top = 0;
    await openChat("p1", CHAT);
    const chat = app.chats.get(CHAT)!;
    await allShown(chat.container);
    // The finished exchanges went into the block; the view is at the end.
    expect(settledBlock(chat.container)!.childElementCount).toBeGreaterThanOrEqual(2 * LOOSE);
    expect(chat.container.childElementCount).toBeLessThanOrEqual(LOOSE + 1);
    m.scrollTop = height();
    expect(chat.followLatest).toBe(true);

    await runTurn(chat, "one more", []);
    for (let i = 0; i < 10; i++) await frame();
    expect(chat.container.textContent).toContain("piece 19.");
    expect(height() - 600 - top).toBeLessThanOrEqual(1);
    expect(chat.followLatest).toBe(true);

    // The reader scrolls up into the settled exchanges while the next reply
    // streams: it goes on below without moving the view.
    let grown = 0;
    during = () => {
      m.scrollTop = 2000;
      grown = height();
    };
    await runTurn(chat, "and another", []);
    for (let i = 0; i < 10; i++) await frame();
    expect(height()).toBeGreaterThan(grown);
    expect(top).toBe(2000);
    expect(chat.followLatest).toBe(false);
  });
});
