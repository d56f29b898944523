// @vitest-environment jsdom
// A turn the core could not run: the page says why, says "saved" only when
// the store has the message, and hands back to the composer what it has not.
import { beforeEach, describe, expect, it } from "vitest";
import { app } from "../app/app";
import { setInvoke } from "../app/core";
import type { StreamRecord } from "./consumer";
import { freshPage } from "./test_page";
import { newChat, showChat } from "./chat_view";
import { runTurn } from "./turns";
import { CHAT_NOT_FOUND, GIVEN_BACK, NOT_FINISHED, NOT_SENT } from "./turn_failure";

let seq = 0;
const rec = (event: Record<string, unknown>): StreamRecord => ({ seq: ++seq, ts: new Date(Date.UTC(2026, 0, 1, 0, 0, seq)).toISOString(), event: event as StreamRecord["event"] });

const GONE = "The folder can’t be found. It may have been moved or renamed, or be on a drive or network share that isn’t connected.";
const FULL = "The disk that holds Quenmoor's data folder, /home/u/.local/share/Tolvane Co, is full, so Quenmoor couldn't save this chat. Free some space, then try again.";
const NOT_STARTED = "Quenmoor couldn't start this reply. Your work is saved, so Retry.";

interface Case {
  name: string;
  // The chat's stored records before the send; null: the store has no such chat.
  before: Record<string, unknown>[] | null;
  // What run_turn does: the records it stores (and sends on the channel when
  // `streams`), then its failure's text.
  stores: Record<string, unknown>[];
  streams: boolean;
  error: string;
  lines: string[];
  retry: boolean;
  givenBack: boolean;
}

const cases: Case[] = [
  {
    name: "a new chat in a project folder moved away",
    before: null,
    stores: [],
    streams: false,
    error: "No such file or directory (os error 2)",
    lines: [NOT_SENT, GONE, GIVEN_BACK],
    retry: false,
    givenBack: true,
  },
  {
    name: "an earlier chat while the data folder's disk is full",
    before: [{ type: "session_started" }, { type: "user_message", text: "first", attachments: [] }, { type: "assistant_text", text: "ok" }, { type: "turn_ended", reason: "complete" }],
    stores: [],
    streams: false,
    error: FULL,
    lines: [NOT_SENT, FULL, GIVEN_BACK],
    retry: false,
    givenBack: true,
  },
  {
    name: "a message stored before the start failed",
    before: [],
    stores: [{ type: "user_message", text: "hello", attachments: [] }],
    streams: false,
    error: "the sandbox is missing",
    lines: [NOT_STARTED, "the sandbox is missing"],
    retry: true,
    givenBack: false,
  },
  {
    name: "a reply that began, then could not be saved",
    before: [],
    stores: [{ type: "user_message", text: "hello", attachments: [] }, { type: "assistant_text", text: "Dear Ms" }],
    streams: true,
    error: FULL,
    lines: [NOT_FINISHED, FULL],
    retry: true,
    givenBack: false,
  },
];

beforeEach(() => {
  freshPage();
  seq = 0;
});

describe("a turn the core could not run", () => {
  it.each(cases.map((c) => [c.name, c] as const))("%s", async (_, c) => {
    let log: StreamRecord[] | null = c.before ? c.before.map(rec) : null;
    setInvoke(async <T,>(cmd: string, args: Record<string, unknown> = {}): Promise<T> => {
      if (cmd === "run_turn") {
        const ch = args.onEvent as { onmessage: (m: unknown) => void };
        if (c.stores.length) log = [...(log ?? []), ...c.stores.map(rec)];
        if (c.streams) for (const r of log!.slice(-c.stores.length)) if (r.event.type !== "user_message") ch.onmessage(r);
        throw new Error(c.error);
      }
      if (cmd === "chat_events") {
        if (!log) throw new Error(CHAT_NOT_FOUND);
        return log as T;
      }
      if (cmd === "state_set" || cmd === "state_get" || cmd === "sessions") return null as T;
      throw new Error(`unexpected ${cmd}`);
    });
    const chat = newChat("p1");
    if (c.before) chat.started = true;
    showChat(chat);
    const prompt = document.getElementById("prompt") as HTMLTextAreaElement;
    prompt.value = "and the invoice";
    chat.draft = prompt.value;
    await runTurn(chat, "hello", []);
    const notice = Array.from(chat.container.querySelectorAll(".error-notice")).pop()!;
    expect(Array.from(notice.querySelectorAll("p")).map((p) => p.textContent)).toEqual(c.lines);
    expect(notice.querySelector(".retry") !== null).toBe(c.retry);
    const bubble = chat.container.querySelector(".user-message")!;
    expect(bubble.classList.contains("not-sent")).toBe(c.givenBack);
    if (c.givenBack) {
      expect(prompt.value).toBe("hello\n\nand the invoice");
      expect(chat.draft).toBe("hello\n\nand the invoice");
      // Kept where the next start looks for it: a chat the store never had
      // is a new chat of its project again.
      const key = c.before ? chat.sessionId : "new:p1";
      expect(chat.started).toBe(!!c.before);
      expect(app.drafts.get(key)?.text).toBe("hello\n\nand the invoice");
    } else {
      expect(prompt.value).toBe("and the invoice");
    }
  });
});
