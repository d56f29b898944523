// @vitest-environment jsdom
// A long chat read to its top and back down, in a view whose items are laid
// out one under the other as a browser would report them: what stays drawn,
// in what order, where the reader stays, and what is never let go.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { app } from "../app/app";
import { setInvoke } from "../app/core";
import type { StreamRecord } from "./consumer";
import { newChat } from "./chat_view";
import { bindScrolling, drawHistory, openChat } from "./history";
import { allShown, holding } from "./reveal";
import { settledBlock, transcriptItems } from "./settled";
import { freshPage, until } from "./test_page";
import { runTurn } from "./turns";
import { DRAWN_AT_MOST, drawnCount } from "./window";

const CHAT = "00000000-0000-4000-8000-0000000000bb";
// Every item is this high, in a view this high.
const ITEM = 100;
const VIEW = 300;
// The view's height now (a window resized changes it).
let viewHeight = VIEW;

const at = (seq: number) => new Date(Date.UTC(2026, 0, 1, 0, 0, seq)).toISOString();

// `exchanges` questions and answers, three items each (the message, the
// reply's heading, the reply), of two to four records, so that pages begin
// and end inside exchanges; `extra` puts records after the answer of the
// exchanges it names.
function chatLog(exchanges: number, extra: Record<number, Record<string, unknown>[]> = {}): StreamRecord[] {
  const log: StreamRecord[] = [];
  const put = (event: Record<string, unknown>) => log.push({ seq: log.length + 1, ts: at(log.length + 1), event: event as StreamRecord["event"] });
  for (let i = 0; i < exchanges; i++) {
    put({ type: "user_message", text: `question ${i}.`, attachments: [] });
    for (let k = 0; k < i % 3; k++) put({ type: "model_request_prepared" });
    put({ type: "assistant_text", text: `answer ${i}.` });
    for (const e of extra[i] ?? []) put(e);
  }
  return log;
}

// The core: pages of `limit` events before `before`, reaching back to the
// event before a reply; a turn that streams a message and a reply.
function fakeCore(log: StreamRecord[]) {
  const calls: Record<string, unknown>[] = [];
  setInvoke(async <T,>(cmd: string, args: Record<string, unknown> = {}): Promise<T> => {
    if (cmd === "run_turn") {
      const ch = args.onEvent as { onmessage: (m: unknown) => void };
      const first = log.length + 1;
      for (const event of [{ type: "user_message", text: String(args.text), attachments: [] }, { type: "assistant_text", text: "streamed reply." }, { type: "turn_ended", reason: "complete" }]) {
        const r = { seq: log.length + 1, ts: at(log.length + 1), event: event as StreamRecord["event"] };
        log.push(r);
        ch.onmessage(r);
      }
      return { session_id: args.sessionId, first_seq: first, last_seq: log.length } as T;
    }
    if (cmd !== "chat_events") return null as T;
    if (args.from !== undefined) return log.filter((r) => r.seq >= (args.from as number)) as T;
    calls.push(args);
    const end = args.before == null ? log.length : log.findIndex((r) => r.seq >= (args.before as number));
    let start = Math.max(0, end - (args.limit as number));
    while (start > 0 && log[start].event.type === "assistant_text") start--;
    return { events: log.slice(start, end), before: start > 0 ? log[start].seq : null } as T;
  });
  return calls;
}

function messages(): HTMLElement {
  return document.getElementById("messages")!;
}

const items = () => (app.current ? transcriptItems(app.current.container) : []);

// An item's place in the transcript and the number of items, by walking
// siblings (cheaper here than listing the children at every measure).
function placeOf(el: Element): number {
  const container = app.current?.container;
  if (!container) return -1;
  const block = settledBlock(container);
  if (el.parentElement !== block && el.parentElement !== container) return -1;
  let i = 0;
  for (let e = el.previousElementSibling; e && e !== block; e = e.previousElementSibling) i++;
  return el.parentElement === container && block ? i + block.childElementCount : i;
}

function itemCount(): number {
  const container = app.current?.container;
  if (!container) return 0;
  const block = settledBlock(container);
  return container.childElementCount + (block ? block.childElementCount - 1 : 0);
}

// The view's geometry: items one under the other, ITEM pixels each; the
// position clamped to the content and each move told as a scroll.
function layOut(): void {
  const m = messages();
  let top = 0;
  viewHeight = VIEW;
  Object.defineProperty(m, "clientHeight", { get: () => viewHeight });
  Object.defineProperty(m, "scrollHeight", { get: () => ITEM * itemCount() });
  Object.defineProperty(m, "scrollTop", {
    get: () => top,
    set: (v: number) => {
      top = Math.max(0, Math.min(v, m.scrollHeight - m.clientHeight));
      m.dispatchEvent(new Event("scroll"));
    },
  });
  vi.spyOn(Element.prototype, "getBoundingClientRect").mockImplementation(function (this: Element) {
    const i = this === m ? -1 : placeOf(this);
    const y = i < 0 ? 0 : i * ITEM - top;
    return { top: y, bottom: y + (i < 0 ? viewHeight : ITEM), height: i < 0 ? viewHeight : ITEM, left: 0, right: 0, width: 0, x: 0, y } as DOMRect;
  });
}

async function settled(): Promise<void> {
  const chat = app.current!;
  await allShown(chat.container);
  await until(() => !chat.loadingPage && !holding(chat.container));
}

// The texts of the items of the whole chat drawn at once.
async function wholeTexts(log: StreamRecord[]): Promise<string[]> {
  const whole = newChat("p1");
  drawHistory(whole, log);
  await allShown(whole.container);
  app.chats.delete(whole.sessionId);
  return transcriptItems(whole.container).map(text);
}

const text = (el: Element) => (el.textContent ?? "").trim();

// What is drawn is one stretch of the whole chat, in order, with nothing
// twice and nothing left out; answers where it starts.
function expectStretchOf(whole: string[]): number {
  const texts = items().map(text);
  const first = /question (\d+)\./.exec(texts[0])!;
  const from = 3 * Number(first[1]);
  expect(texts).toEqual(whole.slice(from, from + texts.length));
  return from;
}

// Each step: the view taken to the top (or the end) of what is drawn.
async function readUp(check: () => void): Promise<void> {
  const chat = app.current!;
  for (let i = 0; i < 40 && chat.olderThan !== null; i++) {
    messages().scrollTop = 0;
    await settled();
    check();
  }
  expect(chat.olderThan).toBeNull();
}

async function readDown(check: () => void): Promise<void> {
  const chat = app.current!;
  for (let i = 0; i < 40 && chat.newerAfter !== null; i++) {
    messages().scrollTop = messages().scrollHeight;
    // At the end of what is drawn, short of the chat's end: not its latest.
    expect(chat.followLatest).toBe(chat.newerAfter === null);
    await settled();
    check();
  }
  expect(chat.newerAfter).toBeNull();
}

async function open(log: StreamRecord[]) {
  const calls = fakeCore(log);
  layOut();
  bindScrolling();
  await openChat("p1", CHAT);
  await settled();
  return { chat: app.chats.get(CHAT)!, calls };
}

beforeEach(freshPage);
afterEach(() => {
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

describe("a long chat's view holds a few pages around the reader", () => {
  it("read to its top, it never holds more than the bound", async () => {
    const log = chatLog(800);
    const whole = await wholeTexts(log);
    const { chat } = await open(log);
    let most = 0;
    await readUp(() => {
      most = Math.max(most, drawnCount(chat));
      expect(drawnCount(chat)).toBeLessThanOrEqual(DRAWN_AT_MOST);
      // The records held are the ones drawn: as many messages as questions.
      expect(chat.container.querySelectorAll(".user-message").length).toBe(chat.known.filter((r) => r.event.type === "user_message").length);
      expectStretchOf(whole);
    });
    expect(most).toBeGreaterThan(DRAWN_AT_MOST / 2);
    expect(chat.container.textContent).toContain("question 0.");
    expect(chat.container.textContent).not.toContain("answer 799.");
    expect(chat.newerAfter).not.toBeNull();
    // Its end is not drawn: the reader is offered the way back to it.
    expect(chat.followLatest).toBe(false);
    expect(document.getElementById("jumpLatest")!.hidden).toBe(false);
  });

  it("read back down, every page comes again in order, nothing twice or missing", async () => {
    const log = chatLog(800);
    const whole = await wholeTexts(log);
    const { chat, calls } = await open(log);
    await readUp(() => {});
    const asked = calls.length;
    const starts: number[] = [];
    await readDown(() => {
      expect(drawnCount(chat)).toBeLessThanOrEqual(DRAWN_AT_MOST);
      starts.push(expectStretchOf(whole));
      expect(chat.known.map((r) => r.seq)).toEqual(log.filter((r) => r.seq >= chat.known[0].seq && r.seq <= chat.known[chat.known.length - 1].seq).map((r) => r.seq));
    });
    expect(calls.length).toBeGreaterThan(asked);
    // The top of what is drawn went down with the reader.
    expect(starts[starts.length - 1]).toBeGreaterThan(starts[0]);
    expect(text(items()[items().length - 1])).toBe("answer 799.");
    // At the end again, it follows its latest item.
    messages().scrollTop = messages().scrollHeight;
    expect(chat.followLatest).toBe(true);
    // And up once more, the pages let go above come again.
    await readUp(() => expectStretchOf(whole));
    expect(chat.container.textContent).toContain("question 0.");
  });

  it.each([
    ["up", 0],
    ["down", 1],
  ] as const)("keeps the reader's item where it was when pages go and come (reading %s)", async (_, down) => {
    const { chat } = await open(chatLog(800));
    if (down) await readUp(() => {});
    let reads = 0;
    let drops = 0;
    for (let step = 0; step < 6; step++) {
      const m = messages();
      // Within the reading margin of the edge, not at it.
      m.scrollTop = down ? m.scrollHeight - m.clientHeight - 250 : 250;
      const anchor = items()[Math.floor(m.scrollTop / ITEM) + 1];
      const offset = anchor.getBoundingClientRect().top;
      const [read, dropped] = down ? [chat.newerAfter, chat.olderThan] : [chat.olderThan, chat.newerAfter];
      await settled();
      expect(anchor.isConnected).toBe(true);
      expect(anchor.getBoundingClientRect().top).toBe(offset);
      if (read !== (down ? chat.newerAfter : chat.olderThan)) reads++;
      if (dropped !== (down ? chat.olderThan : chat.newerAfter)) drops++;
    }
    // A page was read at each step, and pages were let go on the far side.
    expect(reads).toBe(6);
    expect(drops).toBeGreaterThanOrEqual(2);
  });

  it("an older page's items just above the view are drawn at their real heights at once", async () => {
    await open(chatLog(800));
    const first = items()[0];
    messages().scrollTop = 250;
    await settled();
    const all = items();
    const at = all.indexOf(first);
    expect(at).toBeGreaterThan(0);
    // Left at its estimated height, the one just above would take its own
    // in the next frame and push what is read down.
    expect(all[at - 1].classList.contains("laid-out")).toBe(true);
    expect(all[0].classList.contains("laid-out")).toBe(false);
  });

  it("a card read and decided far below is drawn decided when its page comes", async () => {
    const log = chatLog(800, {
      80: [{ type: "approval_requested", id: "a1", summary: "Rename the file", reasons: [] }, { type: "turn_ended", reason: "awaiting_approval" }],
      720: [{ type: "approval_resolved", id: "a1", approved: true }],
    });
    const { chat } = await open(log);
    await readUp(() => {});
    expect(chat.container.querySelector(".approval-card.live")).toBeNull();
    expect(chat.container.querySelector(".approval-card.settled")!.textContent).toContain("Approved");
    expect(chat.pendingInteraction).toBe(false);
  });

  // A card waiting on the user holds what they did with it in its elements.
  it.each([
    ["near the end, read to the top", 790, false],
    ["near the start, read to the top and back down", 5, true],
  ])("a card waiting %s is never let go", async (_, where, back) => {
    const log = chatLog(800, { [where]: [{ type: "approval_requested", id: "a9", summary: "Delete the draft", reasons: [] }, { type: "turn_ended", reason: "awaiting_approval" }] });
    const { chat } = await open(log);
    await readUp(() => {});
    const card = chat.container.querySelector<HTMLElement>(".approval-card.live")!;
    card.dataset.touched = "yes";
    if (back) await readDown(() => {});
    else messages().scrollTop = 0;
    await settled();
    expect(card.isConnected).toBe(true);
    expect(chat.container.querySelectorAll(".approval-card.live")).toHaveLength(1);
    expect(chat.container.querySelector<HTMLElement>(".approval-card.live")!.dataset.touched).toBe("yes");
    expect(chat.pendingInteraction).toBe(true);
  });

  it("what the reader selected is not let go under the selection", async () => {
    const { chat } = await open(chatLog(800));
    const last = items()[items().length - 1];
    const range = document.createRange();
    range.selectNodeContents(last);
    document.getSelection()!.addRange(range);
    await readUp(() => {});
    expect(last.isConnected).toBe(true);
    expect(document.getSelection()!.toString()).toBe(last.textContent);
    expect(chat.newerAfter).toBeNull();
    expect(text(items()[0])).toBe("question 0.");
    document.getSelection()!.removeAllRanges();
  });

  it("streams at the end after reading up and back down", async () => {
    const log = chatLog(800);
    const { chat } = await open(log);
    await readUp(() => {});
    await readDown(() => {});
    await runTurn(chat, "one more", []);
    const texts = items().map(text);
    expect(texts.slice(-4)).toEqual(["answer 799.", "one more", "Quenmoor", "streamed reply."]);
    expect(texts.filter((t) => t === "answer 799.")).toHaveLength(1);
    expect(chat.followLatest).toBe(true);
  });

  it("a message sent while read far up is drawn at the chat's latest item", async () => {
    const log = chatLog(800);
    const { chat } = await open(log);
    await readUp(() => {});
    await runTurn(chat, "one more", []);
    const texts = items().map(text);
    expect(texts.slice(-4)).toEqual(["answer 799.", "one more", "Quenmoor", "streamed reply."]);
    expect(chat.container.textContent).not.toContain("question 0.");
    expect(chat.newerAfter).toBeNull();
    expect(chat.followLatest).toBe(true);
  });

  it("a message sent while a card far up waits keeps the card and everything after it", async () => {
    const log = chatLog(800, { 300: [{ type: "approval_requested", id: "a5", summary: "Send the letter", reasons: [] }, { type: "turn_ended", reason: "awaiting_approval" }] });
    const whole = await wholeTexts(log);
    const { chat } = await open(log);
    await readUp(() => {});
    const card = chat.container.querySelector<HTMLElement>(".approval-card.live")!;
    // Drawn once the pages below it had gone.
    expect(chat.newerAfter).not.toBeNull();
    await runTurn(chat, "one more", []);
    expect(card.isConnected).toBe(true);
    expect(chat.pendingInteraction).toBe(true);
    const texts = items().map(text);
    expect(texts.slice(-4)).toEqual(["answer 799.", "one more", "Quenmoor", "streamed reply."]);
    // Nothing left out or twice between the card and the new message.
    const from = expectStretchOf([...whole, "one more", "Quenmoor", "streamed reply."]);
    expect(from).toBeLessThanOrEqual(3 * 300);
  });

  it("a card far up decided after the pages below it went carries on at the chat's end", async () => {
    const log = chatLog(800, { 300: [{ type: "approval_requested", id: "a5", summary: "Send the letter", reasons: [] }, { type: "turn_ended", reason: "awaiting_approval" }] });
    const { chat } = await open(log);
    await readUp(() => {});
    expect(chat.newerAfter).not.toBeNull();
    const card = chat.container.querySelector<HTMLElement>(".approval-card.live")!;
    card.querySelector<HTMLButtonElement>("[data-act='approve']")!.click();
    await until(() => !chat.busy, "the turn to end");
    await settled();
    expect(card.isConnected).toBe(true);
    expect(card.classList.contains("settled")).toBe(true);
    expect(items().map(text).slice(-4)).toEqual(["question 799.", "Quenmoor", "answer 799.", "streamed reply."]);
  });

  it("jumping to the latest from far up draws the chat's end", async () => {
    const { chat } = await open(chatLog(800));
    await readUp(() => {});
    document.getElementById("jumpLatest")!.click();
    await settled();
    expect(chat.newerAfter).toBeNull();
    expect(text(items()[items().length - 1])).toBe("answer 799.");
    expect(chat.followLatest).toBe(true);
    expect(document.getElementById("jumpLatest")!.hidden).toBe(true);
  });
});

// The observer of sizes, told by hand which elements changed.
class FakeResizeObserver {
  static last: FakeResizeObserver | null = null;
  watched = new Set<Element>();
  constructor(private readonly changed: (entries: { target: Element }[]) => void) {
    FakeResizeObserver.last = this;
  }
  observe(el: Element) {
    this.watched.add(el);
  }
  disconnect() {
    this.watched.clear();
  }
  tell(...targets: Element[]) {
    this.changed(targets.filter((t) => this.watched.has(t)).map((target) => ({ target })));
  }
}

describe("the window resized", () => {
  it.each([
    ["at the chat's end, made shorter, the last answer stays in view", true, 200],
    ["at the chat's end, the composer grown, the last answer stays in view", true, 250],
    ["read up, made shorter, the item read stays where it was", false, 200],
  ] as const)("%s", async (_, atEnd, height) => {
    vi.stubGlobal("ResizeObserver", FakeResizeObserver);
    const { chat } = await open(chatLog(40));
    const m = messages();
    if (!atEnd) m.scrollTop = 1250;
    expect(chat.followLatest).toBe(atEnd);
    const anchor = items()[Math.floor(m.scrollTop / ITEM) + 1];
    const offset = anchor.getBoundingClientRect().top;
    viewHeight = height;
    FakeResizeObserver.last!.tell(m);
    if (atEnd) {
      expect(m.scrollTop + m.clientHeight).toBe(m.scrollHeight);
      expect(text(items()[items().length - 1])).toBe("answer 39.");
    } else {
      expect(anchor.getBoundingClientRect().top).toBe(offset);
    }
    expect(chat.followLatest).toBe(atEnd);
  });
});
