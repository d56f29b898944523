// @vitest-environment jsdom
import { beforeEach, describe, expect, it } from "vitest";
import { app, hooks } from "../app/app";
import { setInvoke } from "../app/core";
import type { StreamRecord } from "./consumer";
import { freshPage } from "./test_page";
import { newChat, showChat } from "./chat_view";
import { drawHistory, openChat } from "./history";
import { ACCOUNTS_OFF_REPLY } from "./tools";
import { runTurn, send } from "./turns";

let seq = 0;
const rec = (event: Record<string, unknown>): StreamRecord => ({ seq: ++seq, ts: new Date(Date.UTC(2026, 0, 1, 0, 0, seq)).toISOString(), event: event as StreamRecord["event"] });

interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

function fakeCore(turn: (args: Record<string, unknown>, log: StreamRecord[]) => Promise<{ first_seq: number; last_seq: number }>) {
  const calls: Call[] = [];
  const log: StreamRecord[] = [];
  setInvoke(async <T,>(cmd: string, args: Record<string, unknown> = {}): Promise<T> => {
    calls.push({ cmd, args });
    if (cmd === "run_turn") return { session_id: args.sessionId, ...(await turn(args, log)) } as T;
    if (cmd === "chat_events") {
      if (args.limit !== undefined) return { events: log, before: null } as T;
      const from = typeof args.from === "number" ? args.from : 0;
      return log.filter((r) => r.seq >= from) as T;
    }
    if (cmd === "sessions") return [] as T;
    if (cmd === "state_set" || cmd === "cancel_turn") return null as T;
    if (cmd === "state_get") return null as T;
    throw new Error(`unexpected ${cmd}`);
  });
  return { calls, log };
}

beforeEach(() => {
  freshPage();
  seq = 0;
});

function text(chat: { container: HTMLElement }): string {
  return chat.container.textContent ?? "";
}

describe("running a turn", () => {
  // A Word review copy is written by its tool with no file_written record;
  // the project's file list is read again all the same.
  it.each([
    ["a call that ran", { type: "tool_result", id: "e1", ok: true, content: { path: "Letter (Quenmoor review).docx" } }, ["p1"]],
    ["a call that failed", { type: "tool_result", id: "e1", ok: false, content: { error: "no" } }, []],
  ])("after %s the project's files are read again: %j", async (_, result, reloaded) => {
    fakeCore(async (args, log) => {
      const a = rec({ type: "user_message", text: "go" });
      const b = rec({ type: "tool_call", id: "e1", name: "edit_docx", args: {} });
      const c = rec(result);
      const d = rec({ type: "turn_ended", reason: "complete" });
      log.push(a, b, c, d);
      return { first_seq: a.seq, last_seq: d.seq };
    });
    const reloads: string[] = [];
    const before = hooks.reloadProject;
    hooks.reloadProject = async (id) => void reloads.push(id);
    try {
      const chat = newChat("p1");
      showChat(chat);
      await runTurn(chat, "go", []);
      expect(reloads).toEqual(reloaded);
    } finally {
      hooks.reloadProject = before;
    }
  });

  it("draws a reply the channel never delivered from the catch-up, once", async () => {
    const { calls } = fakeCore(async (args, log) => {
      const ch = args.onEvent as { onmessage: (m: unknown) => void };
      const a = rec({ type: "user_message", text: "hi" });
      const b = rec({ type: "assistant_text", text: "Hello " });
      const c = rec({ type: "assistant_text", text: "there." });
      const d = rec({ type: "turn_ended", reason: "complete" });
      log.push(a, b, c, d);
      ch.onmessage(b);
      ch.onmessage(b);
      return { first_seq: a.seq, last_seq: d.seq };
    });
    const chat = newChat("p1");
    showChat(chat);
    await runTurn(chat, "hi", []);
    expect(chat.container.querySelectorAll(".user-message").length).toBe(1);
    expect(chat.container.querySelectorAll(".assistant-message").length).toBe(1);
    expect(chat.container.querySelector(".assistant-message .markdown")!.textContent!.trim()).toBe("Hello there.");
    expect(calls.filter((c) => c.cmd === "chat_events").map((c) => c.args.from)).toEqual([3]);
    expect(chat.busy).toBe(false);
  });

  it("sends two texts typed during a reply afterwards as one message", async () => {
    let release: () => void = () => {};
    const texts: string[] = [];
    fakeCore(async (args) => {
      texts.push(args.text as string);
      if (texts.length === 1) await new Promise<void>((r) => (release = r));
      return { first_seq: 0, last_seq: 0 };
    });
    const chat = newChat("p1");
    showChat(chat);
    const first = runTurn(chat, "first", []);
    await Promise.resolve();
    await send(chat, "second");
    await send(chat, "third");
    expect(chat.queuedMessages).toEqual(["second", "third"]);
    release();
    await first;
    expect(texts).toEqual(["first", "second\n\nthird"]);
    expect(chat.queuedMessages).toEqual([]);
  });

  it("a failed start whose message was stored draws the turn_setup notice with Retry and keeps the message", async () => {
    setInvoke(async (cmd: string) => {
      if (cmd === "run_turn") throw new Error("no router");
      if (cmd === "chat_events") return [rec({ type: "user_message", text: "hello", attachments: [] })] as never;
      return null as never;
    });
    const chat = newChat("p1");
    showChat(chat);
    await runTurn(chat, "hello", []);
    expect(text(chat)).toContain("Quenmoor couldn't start this reply. Your work is saved, so Retry.");
    expect(chat.container.querySelector(".retry")).not.toBeNull();
    expect(chat.container.querySelectorAll(".user-message").length).toBe(1);
  });

  // A build that cannot reach a model says why and offers no Retry that
  // could only fail again; any other failed start still offers it.
  it.each([
    [ACCOUNTS_OFF_REPLY, ACCOUNTS_OFF_REPLY, false],
    ["the sandbox is missing", "Quenmoor couldn't start this reply. Your work is saved, so Retry.", true],
  ])("a start that ended with %j says %j, Retry offered: %s", async (message, said, retry) => {
    fakeCore(async (_args, l) => {
      l.push(rec({ type: "user_message", text: "hello", attachments: [] }));
      l.push(rec({ type: "error", kind: "turn_setup", message, request_id: null }));
      l.push(rec({ type: "turn_ended", reason: "error" }));
      return { first_seq: l[0].seq, last_seq: l[l.length - 1].seq };
    });
    const chat = newChat("p1");
    showChat(chat);
    await runTurn(chat, "hello", []);
    expect(chat.container.querySelector(".error-notice p")!.textContent).toBe(said);
    expect(chat.container.querySelector(".retry") !== null).toBe(retry);
  });

  it("a retry of a stored message does not store or draw it twice", async () => {
    const texts: string[] = [];
    let fail = true;
    const { log } = fakeCore(async (args, l) => {
      texts.push(args.text as string);
      if (fail) {
        fail = false;
        l.push(rec({ type: "user_message", text: "hello", attachments: [] }));
        throw new Error("cut off");
      }
      return { first_seq: 0, last_seq: 0 };
    });
    void log;
    const chat = newChat("p1");
    showChat(chat);
    await runTurn(chat, "hello", []);
    (chat.container.querySelector(".retry") as HTMLButtonElement).click();
    for (let i = 0; i < 20 && texts.length < 2; i++) await new Promise((r) => setTimeout(r, 0));
    await new Promise((r) => setTimeout(r, 0));
    expect(texts).toEqual(["hello", ""]);
    expect(chat.container.querySelectorAll(".user-message").length).toBe(1);
  });
});

describe("drawing history", () => {
  it("shows each run of text as one message and settles decided approvals", () => {
    const chat = newChat("p1");
    drawHistory(chat, [
      rec({ type: "user_message", text: "go" }),
      rec({ type: "assistant_text", text: "One " }),
      rec({ type: "assistant_text", text: "two." }),
      rec({ type: "tool_call", id: "c1", name: "list_files", args: {} }),
      rec({ type: "tool_result", id: "c1", ok: true, content: {} }),
      rec({ type: "assistant_text", text: "Three." }),
      rec({ type: "approval_requested", id: "a1", summary: "Create the skill", reasons: [] }),
      rec({ type: "approval_resolved", id: "a1", approved: true }),
      rec({ type: "turn_ended", reason: "cancelled" }),
    ]);
    const messages = Array.from(chat.container.querySelectorAll(".assistant-message .markdown")).map((m) => m.textContent!.trim());
    expect(messages).toEqual(["One two.", "Three."]);
    expect(text(chat)).toContain("Approved in this chat.");
    expect(text(chat)).toContain("You stopped this reply.");
    expect(chat.pendingInteraction).toBe(false);
  });

  it("a work log of 10 steps shows the last 4 and a toggle for 6 earlier", () => {
    const chat = newChat("p1");
    const recs = [rec({ type: "user_message", text: "go" })];
    for (let i = 0; i < 10; i++) recs.push(rec({ type: "tool_call", id: `c${i}`, name: "read_file", args: { path: `f${i}.txt` } }));
    recs.push(rec({ type: "tool_result", id: "zz", ok: false, content: { error: "denied" } }));
    drawHistory(chat, recs);
    const rows = chat.container.querySelectorAll<HTMLElement>(".work-row");
    expect(Array.from(rows).filter((r) => !r.hidden).length).toBe(4);
    expect(chat.container.querySelector(".work-toggle")!.textContent).toBe("6 earlier steps");
  });

  it("a failed result without its call row adds the blocked row", () => {
    const chat = newChat("p1");
    drawHistory(chat, [rec({ type: "user_message", text: "x" }), rec({ type: "tool_result", id: "nope", ok: false, content: {} })]);
    expect(text(chat)).toContain("An action was blocked or failed");
  });

  it("shows no reference for a request id with other characters", () => {
    const chat = newChat("p1");
    drawHistory(chat, [rec({ type: "error", kind: "network", request_id: "abc_123" }), rec({ type: "error", kind: "network", request_id: "abcdef12-3456" })]);
    const refs = Array.from(chat.container.querySelectorAll(".reference")).map((r) => r.textContent);
    expect(refs).toEqual(["Reference abcdef12"]);
  });
});

describe("the chat cache", () => {
  it("with seven idle read chats besides the one on screen, switching drops the least recently viewed", async () => {
    fakeCore(async () => ({ first_seq: 0, last_seq: 0 }));
    const ids = Array.from({ length: 8 }, (_, i) => `00000000-0000-4000-8000-00000000000${i}`);
    for (const id of ids) await openChat("p1", id);
    expect(app.chats.has(ids[0])).toBe(false);
    expect(app.chats.has(ids[1])).toBe(true);
    expect(app.chats.has(ids[7])).toBe(true);
  });
});

describe("a call that waits on its card", () => {
  const settle = () => new Promise((r) => setTimeout(r, 0));
  beforeEach(() => {
    freshPage();
    setInvoke(async <T,>(cmd: string, args: Record<string, unknown> = {}): Promise<T> => {
      if (cmd === "run_turn") return { session_id: args.sessionId, first_seq: 0, last_seq: 0 } as T;
      if (cmd === "chat_events" || cmd === "sessions") return [] as T;
      return null as T;
    });
  });

  it.each([
    ["approval", rec({ type: "approval_requested", id: "e1", summary: "Make 2 tracked changes", reasons: [] }), "Waiting for your approval", '[data-act="approve"]'],
    ["question", rec({ type: "question_asked", id: "e1", card: { catalogue_version: 1, components: [{ kind: "choice", id: "tone", header: "Tone", label: "Which tone?", options: ["Formal", "Friendly"] }] } }), "Waiting for your answer", '[data-act="skip"]'],
  ])("its row says it waits for the %s, with no spinner, and runs again once decided", async (_, card, words, act) => {
    const chat = newChat("p1");
    showChat(chat);
    drawHistory(chat, [rec({ type: "user_message", text: "go" }), rec({ type: "tool_call", id: "e1", name: "edit_docx", args: { path: "Letter.docx" } }), card]);
    const row = chat.container.querySelector<HTMLElement>('.work-row[data-call="e1"]')!;
    expect(row.classList.contains("waiting")).toBe(true);
    expect(row.querySelector(".work-state")!.textContent).toBe(words);
    expect(row.querySelector(".work-state")!.getAttribute("aria-label")).toBe(words);
    // The user had scrolled up to read the card; deciding brings the reply that goes on into view.
    chat.followLatest = false;
    chat.container.querySelector<HTMLButtonElement>(act)!.click();
    for (let i = 0; i < 10; i++) await settle();
    expect(row.classList.contains("waiting")).toBe(false);
    expect(row.querySelector(".work-state")!.getAttribute("aria-label")).toBe("Running");
    expect(chat.followLatest).toBe(true);
  });
});

describe("settling a card", () => {
  const settle = () => new Promise((r) => setTimeout(r, 0));
  const question = { kind: "choice", id: "tone", header: "Tone", label: "Which tone?", options: ["Formal", "Friendly"] };
  const cases = [
    { name: "an approval the core takes", card: "approval", refuse: false },
    { name: "an approval the core refuses", card: "approval", refuse: true },
    { name: "an answer the core takes", card: "question", refuse: false },
    { name: "an answer the core refuses", card: "question", refuse: true },
  ] as const;
  for (const c of cases)
    it(c.name, async () => {
      const calls: string[] = [];
      setInvoke(async <T,>(cmd: string, args: Record<string, unknown> = {}): Promise<T> => {
        calls.push(cmd);
        if (cmd === "resolve_approval" || cmd === "answer_question") {
          if (c.refuse) throw new Error("The store is locked");
          return null as T;
        }
        if (cmd === "run_turn") return { session_id: args.sessionId, first_seq: 0, last_seq: 0 } as T;
        if (cmd === "chat_events" || cmd === "sessions") return [] as T;
        return null as T;
      });
      const chat = newChat("p1");
      showChat(chat);
      drawHistory(chat, [
        rec({ type: "user_message", text: "go" }),
        c.card === "approval"
          ? rec({ type: "approval_requested", id: "a1", summary: "Create the skill", reasons: [] })
          : rec({ type: "question_asked", id: "q1", card: { catalogue_version: 1, components: [question] } }),
      ]);
      expect(chat.pendingInteraction).toBe(true);
      const button = chat.container.querySelector<HTMLButtonElement>(c.card === "approval" ? '[data-act="approve"]' : '[data-act="skip"]')!;
      button.focus();
      button.click();
      for (let i = 0; i < 10; i++) await settle();
      const toast = document.getElementById("errorToast")!;
      if (c.refuse) {
        // The card is as it was, the keyboard back on the pressed button,
        // and nothing carried the turn on.
        expect(chat.pendingInteraction).toBe(true);
        expect(chat.busy).toBe(false);
        expect(calls).not.toContain("run_turn");
        const again = chat.container.querySelector<HTMLButtonElement>(c.card === "approval" ? '[data-act="approve"]' : '[data-act="skip"]')!;
        expect(again.disabled).toBe(false);
        expect(document.activeElement).toBe(again);
        // A decision's failure also goes to the toast; an answer's stays on its card.
        if (c.card === "approval") expect(toast.textContent).toBe("Something went wrong: The store is locked");
        else {
          expect(toast.hidden).toBe(true);
          expect(chat.container.querySelector(".card-error")!.textContent).toBe("Couldn’t skip the question.");
        }
      } else {
        expect(chat.pendingInteraction).toBe(false);
        expect(chat.busy).toBe(false);
        expect(calls.filter((x) => x === "run_turn").length).toBe(1);
        expect(document.activeElement?.id).toBe("prompt");
        expect(toast.hidden).toBe(true);
      }
    });
});

// A header and its question are two things said: read as the legend's or
// the label's text they must not run together ("ToneWhich tone?").
describe("a question card's header", () => {
  it.each([
    [{ kind: "choice", id: "tone", header: "Tone", label: "Which tone?", options: ["Formal", "Friendly"] }, "legend"],
    [{ kind: "text_field", id: "name", header: "Name", label: "Who signs it?" }, "label.q-field"],
  ])("stands apart from its question (%#)", (component, where) => {
    const chat = newChat("p1");
    showChat(chat);
    drawHistory(chat, [rec({ type: "user_message", text: "go" }), rec({ type: "question_asked", id: "q1", card: { catalogue_version: 1, components: [component] } })]);
    const text = chat.container.querySelector(where)!.textContent!.replace(/\s+/g, " ").trim();
    expect(text.startsWith(`${component.header} ${component.label}`)).toBe(true);
  });
});

describe("a question card being sent", () => {
  const settle = () => new Promise((r) => setTimeout(r, 0));
  const question = { kind: "choice", id: "tone", header: "Tone", label: "Which tone?", options: ["Formal", "Friendly"] };
  for (const c of [
    { act: "continue", says: "Answer sent", refuse: false },
    { act: "skip", says: "Skipped", refuse: true },
  ] as const)
    it(`says "${c.says}" and that it continues while the core takes it${c.refuse ? ", and gives the buttons back when refused" : ""}`, async () => {
      let release: (ok: boolean) => void = () => {};
      setInvoke(async <T,>(cmd: string, args: Record<string, unknown> = {}): Promise<T> => {
        if (cmd === "answer_question") {
          const ok = await new Promise<boolean>((r) => (release = r));
          if (!ok) throw new Error("The store is locked");
          return null as T;
        }
        if (cmd === "run_turn") return { session_id: args.sessionId, first_seq: 0, last_seq: 0 } as T;
        if (cmd === "chat_events" || cmd === "sessions") return [] as T;
        return null as T;
      });
      const chat = newChat("p1");
      showChat(chat);
      drawHistory(chat, [rec({ type: "user_message", text: "go" }), rec({ type: "question_asked", id: "q1", card: { catalogue_version: 1, components: [question] } })]);
      chat.container.querySelector<HTMLElement>('[data-option="Formal"]')!.click();
      chat.container.querySelector<HTMLButtonElement>(`[data-act="${c.act}"]`)!.click();
      await settle();
      const line = chat.container.querySelector(".sent-line")!;
      expect(line.textContent!.replace(/\s+/g, " ").trim()).toBe(`${c.says} Continuing`);
      expect(chat.container.querySelector<HTMLElement>(".card-actions")!.hidden).toBe(true);
      release(!c.refuse);
      for (let i = 0; i < 10; i++) await settle();
      expect(chat.container.querySelector(".sent-line")).toBeNull();
      if (c.refuse) {
        expect(chat.container.querySelector<HTMLElement>(".card-actions")!.hidden).toBe(false);
        expect(chat.container.querySelector<HTMLButtonElement>('[data-act="skip"]')!.disabled).toBe(false);
      } else expect(chat.container.querySelector(".settled-line")!.textContent).toContain("Answered");
    });
});

describe("what a screen reader hears of a turn", () => {
  const spoken = () => Array.from(document.querySelectorAll("#liveReplies p")).map((p) => p.textContent);
  it.each([
    ["a finished reply, once, not its chunks", [{ type: "assistant_text", text: "Hello " }, { type: "assistant_text", text: "there." }, { type: "turn_ended", reason: "complete" }], ["Hello there."]],
    [
      "the reply after the work, not the text before it",
      [{ type: "assistant_text", text: "Looking." }, { type: "tool_call", id: "c1", name: "list_files", args: {} }, { type: "tool_result", id: "c1", ok: true, content: {} }, { type: "assistant_text", text: "Two files." }, { type: "turn_ended", reason: "complete" }],
      ["Two files."],
    ],
    [
      "a card that waits on a decision",
      [{ type: "approval_requested", id: "a1", summary: "Send the plan", reasons: [] }, { type: "turn_ended", reason: "awaiting_approval" }],
      ["Approval required: Send the plan"],
    ],
  ])("%s", async (_, events, expected) => {
    let during: (string | null)[] = [];
    fakeCore(async (args, log) => {
      const ch = args.onEvent as { onmessage: (m: unknown) => void };
      const first = rec({ type: "user_message", text: "hi" });
      log.push(first);
      for (const e of events) {
        const r = rec(e);
        log.push(r);
        ch.onmessage(r);
        if (e.type === "assistant_text") during = spoken();
      }
      return { first_seq: first.seq, last_seq: log.at(-1)!.seq };
    });
    const chat = newChat("p1");
    showChat(chat);
    await runTurn(chat, "hi", []);
    expect(during).toEqual([]);
    expect(spoken()).toEqual(expected);
    expect(document.getElementById("liveReplies")!.getAttribute("aria-live")).toBe("polite");
    expect(document.getElementById("liveReplies")!.getAttribute("role")).toBe("log");
  });
});
