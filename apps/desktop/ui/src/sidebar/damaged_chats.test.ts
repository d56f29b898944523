// @vitest-environment jsdom
// The chat list and the transcript over a store with a damaged part: a chat
// whose events partly do not read is listed and marked, opening it draws
// what reads with a line for what does not, and a list that did not load is
// said, never drawn as a project without chats.
import { beforeEach, describe, expect, it } from "vitest";
import { app, type OpenedEntry } from "../app/app";
import { setInvoke } from "../app/core";
import { freshPage, until } from "../chat/test_page";
import { openChat } from "../chat/history";
import { toastElement } from "../ui/toast";
import { bindSidebar } from "./project_menus";
import { drawSidebar, loadChats } from "./projects";

const DAMAGED = "00000000-0000-4000-8000-0000000000d1";
const SOUND = "00000000-0000-4000-8000-0000000000d2";

const summary = (id: string, title: string, damaged?: boolean) => ({
  id,
  project_id: "p1",
  title,
  started_at: "2026-03-01T09:00:00+00:00",
  last_seq: 12,
  last_active: "2026-03-01T09:00:00+00:00",
  ...(damaged ? { damaged: true } : {}),
});

const listText = () => document.getElementById("projects")!.textContent ?? "";
const entry = () => app.entries[0] as OpenedEntry;

describe("the chat list over a damaged store", () => {
  let answer: () => unknown;
  beforeEach(() => {
    freshPage();
    bindSidebar();
    entry().chats = null;
    toastElement().textContent = "";
    setInvoke(async <T,>(cmd: string): Promise<T> => {
      if (cmd === "sessions") return answer() as T;
      return null as T;
    });
  });

  it("lists a damaged chat, marked, and says so once", async () => {
    answer = () => [summary(SOUND, "March invoices"), summary(DAMAGED, "Lease review", true)];
    await loadChats("p1");
    drawSidebar();
    const row = document.querySelector(`.chat-row[data-session="${DAMAGED}"]`)!;
    expect(row.textContent).toContain("Damaged");
    expect(row.querySelector(".sr-only")!.textContent).toContain(", partly damaged");
    expect(document.querySelector(`.chat-row[data-session="${SOUND}"]`)!.textContent).not.toContain("Damaged");
    expect(toastElement().textContent).toBe(
      "Part of “Lease review” can’t be read: the file that holds your chats is damaged there. Everything that can be read still opens, and your other chats aren’t affected.",
    );
    toastElement().textContent = "";
    await loadChats("p1");
    expect(toastElement().textContent).toBe("");
  });

  it.each([
    ["a failed read", () => {
      throw new Error("database disk image is malformed");
    }],
    ["an answer in another form", () => "not a list"],
  ])("says %s of the list, with Retry, instead of No chats yet", async (_what, fails) => {
    answer = fails;
    await expect(loadChats("p1")).rejects.toThrow();
    drawSidebar();
    expect(listText()).not.toContain("No chats yet");
    expect(listText()).toContain("Quenmoor couldn’t read this project’s chats:");
    // Retry reads it again; an empty list is then an empty list.
    answer = () => [];
    (document.querySelector('[data-act="reload-chats"]') as HTMLElement).click();
    await until(() => !entry().chatsError, "the list read again");
    drawSidebar();
    expect(listText()).toContain("No chats yet. Start one with New chat.");
    expect(document.querySelector('[data-act="reload-chats"]')).toBeNull();
  });
});

describe("a damaged chat opened", () => {
  beforeEach(() => {
    freshPage();
    setInvoke(async <T,>(cmd: string): Promise<T> => {
      if (cmd !== "chat_events") return null as T;
      const r = (seq: number, event: Record<string, unknown>) => ({ seq, ts: "2026-03-01T09:00:00+00:00", event });
      return {
        events: [
          r(3, { type: "user_message", text: "first question", attachments: [] }),
          r(4, { type: "assistant_text", text: "first answer" }),
          r(5, { type: "turn_ended", reason: "complete" }),
          { seq: 9, ts: "", event: { type: "unreadable", first_seq: 6, last_seq: 9 } },
          r(10, { type: "user_message", text: "later question", attachments: [] }),
          { seq: 12, ts: "", event: { type: "unreadable", first_seq: 12, last_seq: 12 } },
        ],
        before: null,
      } as T;
    });
  });

  it("draws what reads, and a line where the events that did not read were", async () => {
    await openChat("p1", DAMAGED);
    const items = [...document.querySelectorAll("#messages .message, #messages .notice")].map((el) => el.textContent?.trim());
    const line = items.findIndex((t) => t?.includes("(events 6 to 9)"));
    expect(line).toBeGreaterThan(items.findIndex((t) => t?.includes("first answer")));
    expect(line).toBeLessThan(items.findIndex((t) => t?.includes("later question")));
    expect(items[line]).toBe("Part of this chat (events 6 to 9) can’t be read: the file that holds your chats is damaged there. Everything before and after it is shown.");
    expect(items.some((t) => t?.startsWith("Part of this chat (event 12) can’t be read"))).toBe(true);
  });
});
