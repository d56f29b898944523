// @vitest-environment jsdom
import { beforeEach, describe, expect, it } from "vitest";
import { app } from "../app/app";
import { setInvoke } from "../app/core";
import type { ChatState } from "../state/chat_state";
import type { StreamRecord } from "./consumer";
import { freshPage, turns, until } from "./test_page";
import { followsAfterScroll, leftBehind, newChat, showChat } from "./chat_view";
import { bindScrolling, drawHistory, openChat } from "./history";
import { readPage, splitExchanges } from "./pages";
import { SHOWN_AT_ONCE, allShown, holding } from "./reveal";

const CHAT = "00000000-0000-4000-8000-0000000000aa";

function chatLog(): StreamRecord[] {
  let seq = 0;
  // Two seconds apart, so that the longer turns get their run-time note.
  const r = (event: Record<string, unknown>): StreamRecord => ({ seq: ++seq, ts: new Date(Date.UTC(2026, 0, 1, 0, 0, 2 * seq)).toISOString(), event: event as StreamRecord["event"] });
  const plan = (done: number) => ({ type: "task_list_updated", tasks: [{ task: "Read", status: done > 0 ? "completed" : "in_progress" }, { task: "Write", status: done > 1 ? "completed" : "pending" }] });
  return [
    r({ type: "user_message", text: "first", attachments: [] }),
    r({ type: "model_request_prepared" }),
    r({ type: "assistant_text", text: "Looking " }),
    r({ type: "assistant_text", text: "at the files." }),
    r({ type: "tool_call", id: "t1", name: "task_list", args: {} }),
    r({ type: "tool_result", id: "t1", ok: true, content: {} }),
    r(plan(0)),
    r({ type: "tool_call", id: "c1", name: "list_files", args: { folder: null } }),
    r({ type: "tool_result", id: "c1", ok: true, content: {}, provenance: [{ path: "notes.md" }] }),
    r({ type: "tool_call", id: "c2", name: "read_file", args: { path: "notes.md" } }),
    r({ type: "approval_requested", id: "a1", summary: "Create the skill", reasons: [] }),
    r({ type: "turn_ended", reason: "awaiting_approval" }),
    // The continuation after the decision: the same plan card, the same work log's call.
    r({ type: "approval_resolved", id: "a1", approved: true }),
    r({ type: "tool_result", id: "c2", ok: true, content: {}, provenance: [{ path: "notes.md" }, { path: "b.md" }] }),
    r(plan(1)),
    r({ type: "assistant_text", text: "## Done\n\n| a | b |\n|---|---|\n| 1 | 2 |" }),
    r(plan(2)),
    r({ type: "turn_ended", reason: "complete" }),
    r({ type: "task_run_started", task_name: "Weekly" }),
    r({ type: "user_message", text: "the task", attachments: [{ path: "/home/u/Quenmoor/Acme/a.pdf" }] }),
    r({ type: "question_asked", id: "q1", card: { catalogue_version: 1, components: [{ kind: "choice", id: "tone", header: "Tone", label: "Which tone?", options: ["Formal", "Friendly"] }] } }),
    r({ type: "turn_ended", reason: "awaiting_user" }),
    r({ type: "question_answered", id: "q1", answers: { tone: "Formal" } }),
    r({ type: "tool_call", id: "c3", name: "write_file", args: { path: "x.md" } }),
    r({ type: "tool_result", id: "c3", ok: false, content: { error: "denied" } }),
    r({ type: "error", kind: "network" }),
    r({ type: "turn_ended", reason: "complete" }),
    r({ type: "user_message", text: "last", attachments: [] }),
    r({ type: "assistant_text", text: "Short " }),
    r({ type: "assistant_text", text: "answer." }),
    r({ type: "approval_requested", id: "a2", summary: "Rename the file", reasons: [] }),
    r({ type: "turn_ended", reason: "awaiting_approval" }),
    // A card left open under a new message, decided later from its old place.
    r({ type: "user_message", text: "something else", attachments: [] }),
    r({ type: "approval_requested", id: "a3", summary: "Delete the draft", reasons: [] }),
    r({ type: "turn_ended", reason: "awaiting_approval" }),
    r({ type: "approval_resolved", id: "a2", approved: false }),
    r({ type: "assistant_text", text: "Left as it was." }),
    r({ type: "turn_ended", reason: "complete" }),
  ];
}

// The core's pages: `limit` events before `before`, reaching back to the
// event before a reply rather than cutting it. The page asks for 200; `size`
// stands in for it so that a small chat spans several pages.
function fakePager(log: StreamRecord[], opts: { size?: number; failOlder?: boolean } = {}) {
  const calls: Record<string, unknown>[] = [];
  setInvoke(async <T,>(cmd: string, args: Record<string, unknown> = {}): Promise<T> => {
    if (cmd !== "chat_events") return null as T;
    calls.push(args);
    if (opts.failOlder && args.before != null) throw new Error("The store is locked");
    const limit = opts.size ?? (args.limit as number);
    const end = args.before == null ? log.length : log.findIndex((r) => r.seq >= (args.before as number));
    let start = Math.max(0, end - limit);
    while (start > 0 && log[start].event.type === "assistant_text") start--;
    return { events: log.slice(start, end), before: start > 0 ? log[start].seq : null } as T;
  });
  return calls;
}

function messages(): HTMLElement {
  return document.getElementById("messages")!;
}

beforeEach(freshPage);

describe("a long chat read by pages", () => {
  // A view too short to scroll reads pages until the chat's start is drawn.
  for (const size of [1, 2, 3, 4, 5, 7, 11, 200])
    it(`pages of ${size} draw what the whole chat draws`, async () => {
      const log = chatLog();
      const whole = newChat("p1");
      drawHistory(whole, log);
      const calls = fakePager(log, { size });
      await openChat("p1", CHAT);
      const chat = app.chats.get(CHAT)!;
      expect(chat.olderThan).toBeNull();
      expect(chat.held).toEqual([]);
      expect(chat.container.innerHTML).toBe(whole.container.innerHTML);
      expect(chat.pendingInteraction).toBe(true);
      expect(chat.known.map((r) => r.seq)).toEqual(log.map((r) => r.seq));
      // The newest page first, then each from where the one before began.
      expect(calls[0]).toEqual({ projectId: "p1", sessionId: CHAT, limit: 200 });
      for (const c of calls.slice(1)) expect(c.limit).toBe(200);
    });

  it("keeps the reading position while an older page is put above it", async () => {
    const m = messages();
    // Every item 100 pixels high in a view of 300.
    let top = 0;
    Object.defineProperty(m, "clientHeight", { get: () => 300 });
    Object.defineProperty(m, "scrollHeight", { get: () => 100 * (m.firstElementChild?.childElementCount ?? 0) });
    Object.defineProperty(m, "scrollTop", {
      get: () => top,
      set: (v: number) => {
        top = Math.max(0, Math.min(v, m.scrollHeight - m.clientHeight));
        m.dispatchEvent(new Event("scroll"));
      },
    });
    bindScrolling();
    const calls = fakePager(chatLog(), { size: 4 });
    await openChat("p1", CHAT);
    const chat = app.chats.get(CHAT)!;
    await until(() => !chat.loadingPage);
    // Pages came until the view reached past the margin, not to the start.
    expect(chat.olderThan).not.toBeNull();
    expect(top).toBeGreaterThanOrEqual(600);
    expect(chat.followLatest).toBe(true);
    // The user reads up, to 100 pixels from the top.
    const asked = calls.length;
    m.scrollTop = 100;
    const fromBottom = m.scrollHeight - top;
    expect(chat.followLatest).toBe(false);
    await until(() => calls.length > asked && !chat.loadingPage);
    expect(calls.length).toBeGreaterThan(asked);
    expect(top).toBeGreaterThan(100);
    expect(m.scrollHeight - top).toBe(fromBottom);
    expect(chat.followLatest).toBe(false);
    expect(document.getElementById("jumpLatest")!.hidden).toBe(false);
  });

  it("a failed older page is told once and not asked again at every scroll", async () => {
    const calls = fakePager(chatLog(), { size: 6, failOlder: true });
    bindScrolling();
    await openChat("p1", CHAT);
    const chat = app.chats.get(CHAT)!;
    expect(calls.length).toBe(2);
    expect(document.getElementById("errorToast")!.textContent).toBe("Something went wrong: The store is locked");
    // What was drawn stays; another scroll asks nothing.
    expect(chat.container.querySelector(".user-message")).not.toBeNull();
    messages().dispatchEvent(new Event("scroll"));
    await turns(50);
    expect(calls.length).toBe(2);
  });

  it("a long page shows its end first, the rest a few frames later, then reads the page before", async () => {
    let seq = 0;
    const log: StreamRecord[] = [];
    for (let i = 0; i < 150; i++)
      for (const event of [{ type: "user_message", text: `question ${i}`, attachments: [] }, { type: "assistant_text", text: `answer ${i}` }])
        log.push({ seq: ++seq, ts: new Date(Date.UTC(2026, 0, 1, 0, 0, seq)).toISOString(), event: event as StreamRecord["event"] });
    const whole = newChat("p1");
    drawHistory(whole, log);
    await allShown(whole.container);
    const calls = fakePager(log);
    bindScrolling();
    await openChat("p1", CHAT);
    const chat = app.chats.get(CHAT)!;
    // The newest 200 records are 300 items; the last ones are shown at once.
    const items = Array.from(chat.container.children);
    expect(items.length).toBe(300);
    expect(items.filter((e) => !e.classList.contains("later")).length).toBe(SHOWN_AT_ONCE);
    expect(items.slice(-SHOWN_AT_ONCE).every((e) => !e.classList.contains("later"))).toBe(true);
    expect(chat.container.textContent).toContain("answer 50");
    // The page before waits for them: it would go above them.
    expect(holding(chat.container)).toBe(true);
    expect(calls.length).toBe(1);
    await allShown(chat.container);
    await until(() => calls.length > 1 && !chat.loadingPage);
    expect(chat.container.querySelector(".later")).toBeNull();
    expect(chat.container.innerHTML).toBe(whole.container.innerHTML);
  });

  describe("a chat read to its start and left off screen", () => {
    // 300 exchanges, 600 records: three pages of 200.
    const longLog = (): StreamRecord[] => {
      let seq = 0;
      const log: StreamRecord[] = [];
      for (let i = 0; i < 300; i++)
        for (const event of [{ type: "user_message", text: `question ${i}.`, attachments: [] }, { type: "assistant_text", text: `answer ${i}.` }])
          log.push({ seq: ++seq, ts: new Date(Date.UTC(2026, 0, 1, 0, 0, seq)).toISOString(), event: event as StreamRecord["event"] });
      return log;
    };
    const readToStart = async (log: StreamRecord[]) => {
      const calls = fakePager(log);
      bindScrolling();
      // A view too short to scroll reads every page.
      await openChat("p1", CHAT);
      const chat = app.chats.get(CHAT)!;
      await allShown(chat.container);
      await until(() => chat.olderThan === null && !chat.loadingPage);
      expect(chat.container.textContent).toContain("question 0.");
      return { chat, calls };
    };
    const afterMs = leftBehind.afterMs;
    beforeEach(() => {
      leftBehind.afterMs = 0;
      return () => void (leftBehind.afterMs = afterMs);
    });

    it("keeps its newest page drawn, and reads the rest again when scrolled up", async () => {
      const log = longLog();
      const whole = newChat("p1");
      drawHistory(whole, log);
      await allShown(whole.container);
      const { chat, calls } = await readToStart(log);
      showChat(newChat("p1"));
      await until(() => chat.known.length < log.length);
      // Still held and drawn, but from its newest 200 records only.
      expect(app.chats.get(CHAT)).toBe(chat);
      expect(chat.loaded).toBe(true);
      expect(chat.known.map((r) => r.seq)).toEqual(log.slice(-200).map((r) => r.seq));
      expect(chat.olderThan).toBe(log[400].seq);
      // The newest 100 exchanges, three items each.
      expect(chat.container.childElementCount).toBe(300);
      expect(chat.container.textContent).toContain("answer 299.");
      expect(chat.container.textContent).not.toContain("question 199.");
      // Back on screen, it reads the older pages again as it is read up.
      const asked = calls.length;
      showChat(chat);
      messages().dispatchEvent(new Event("scroll"));
      await until(() => chat.olderThan === null && !chat.loadingPage);
      await allShown(chat.container);
      expect(calls.length).toBe(asked + 2);
      expect(chat.container.innerHTML).toBe(whole.container.innerHTML);
    });

    it.each([
      ["at work", (c: ChatState) => void (c.busy = true)],
      ["waiting on the user", (c: ChatState) => void (c.pendingInteraction = true)],
      ["shown again before the while passed", (c: ChatState) => showChat(c)],
    ])("keeps all it drew while %s", async (_, meanwhile) => {
      const { chat } = await readToStart(longLog());
      leftBehind.afterMs = 5;
      showChat(newChat("p1"));
      meanwhile(chat);
      await new Promise((r) => setTimeout(r, 20));
      expect(chat.known.length).toBe(600);
      expect(chat.container.textContent).toContain("question 0.");
    });
  });

  it("an answer that is not a page leaves the chat as it was, with a sentence", async () => {
    setInvoke(async <T,>() => [] as T);
    await expect(openChat("p1", CHAT)).rejects.toThrow("The chat's events came back in a form Quenmoor can't read.");
  });
});

describe("reading a page", () => {
  const rec = (seq: number, type = "user_message") => ({ seq, ts: "2026-01-01T00:00:00Z", event: { type } });
  const refused: [string, unknown][] = [
    ["a bare list", [rec(1)]],
    ["nothing", null],
    ["events not a list", { events: "x", before: null }],
    ["no cursor", { events: [] }],
    ["a cursor in text", { events: [], before: "3" }],
    ["a cursor of 0", { events: [], before: 0 }],
    ["a fractional cursor", { events: [], before: 1.5 }],
    ["a cursor past safe integers", { events: [], before: 2 ** 60 }],
  ];
  for (const [name, v] of refused) it(`refuses ${name}`, () => expect(readPage(v)).toBeNull());

  it("leaves out malformed, repeated, out-of-order and too old records", () => {
    const page = readPage({ events: [rec(4), rec(3), { seq: 5 }, rec(5, "tool_call"), rec(5), "x", rec(9)], before: 4 });
    expect(page).toEqual({ events: [rec(4), rec(5, "tool_call"), rec(9)], before: 4 });
    expect(readPage({ events: [rec(2), rec(1)], before: 4 })).toEqual({ events: [], before: 4 });
  });

  it("holds back the tail of an exchange begun on an older page", () => {
    const r = (seq: number, type: string) => rec(seq, type);
    const records = [r(1, "tool_result"), r(2, "assistant_text"), r(3, "task_run_started"), r(4, "user_message"), r(5, "turn_ended")];
    expect(splitExchanges(records, false)).toEqual({ head: records.slice(0, 2), whole: records.slice(2) });
    expect(splitExchanges(records, true)).toEqual({ head: [], whole: records });
    expect(splitExchanges(records.slice(0, 2), false)).toEqual({ head: records.slice(0, 2), whole: [] });
  });
});

describe("following the latest item", () => {
  const cases: [string, boolean, { welcome: boolean; up: boolean; gap: number; own?: boolean }, boolean][] = [
    ["the follower's own step towards a tall card", true, { welcome: false, up: false, gap: 120, own: true }, true],
    ["a scroll of the user's that stops 72 px above the end", true, { welcome: false, up: false, gap: 72 }, false],
    ["a scroll of the user's that stops well above the end", true, { welcome: false, up: false, gap: 300 }, false],
    ["a scroll of the user's that stops just short of the end", true, { welcome: false, up: false, gap: 71 }, true],
    ["the view's own scroll while not following", false, { welcome: false, up: false, gap: 300, own: true }, false],
    ["coming back down short of the end", false, { welcome: false, up: false, gap: 400 }, false],
    ["coming down near the end", false, { welcome: false, up: false, gap: 40 }, true],
    ["the user reading up", true, { welcome: false, up: true, gap: 30 }, false],
    ["the content shrinking under a view at the end", false, { welcome: false, up: true, gap: 0 }, true],
    ["the welcome", false, { welcome: true, up: true, gap: 500 }, true],
  ];
  for (const [name, was, s, want] of cases) it(name, () => expect(followsAfterScroll(was, s)).toBe(want));
});

