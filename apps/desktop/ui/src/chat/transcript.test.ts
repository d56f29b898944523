// The messages of a transcript, made from copies of one prepared shell each:
// every message its own elements and its own text, shown as text.
import { beforeEach, describe, expect, it } from "vitest";
import { newChatState } from "../state/chat_state";
import { freshPage } from "./test_page";
import { addRunTimeNote, drawAssistantText, drawUserMessage } from "./transcript";

function chat() {
  const c = newChatState("00000000-0000-4000-8000-000000000000");
  document.body.appendChild(c.container);
  return c;
}

// What a reader and a screen reader get of a message: its kind, its text,
// and its buttons with their names.
function shape(el: Element) {
  return {
    cls: el.className,
    bubble: el.querySelector(".bubble")?.textContent ?? null,
    markdown: el.querySelector(".markdown")?.textContent?.trim() ?? null,
    buttons: Array.from(el.querySelectorAll("button")).map((b) => b.getAttribute("aria-label")),
    elements: el.querySelectorAll("*").length,
    raw: (el as HTMLElement).dataset.raw,
  };
}

beforeEach(() => freshPage());

describe("messages drawn from prepared shells", () => {
  it.each([
    ["plain text", "Draft the letter", "Draft the letter"],
    ["markup shown as text", "<b>bold</b> & <img src=x onerror=alert(1)>", "<b>bold</b> & <img src=x onerror=alert(1)>"],
    ["line breaks kept", "one\ntwo", "one\ntwo"],
  ])("a user message with %s", (_, text, shown) => {
    const c = chat();
    drawUserMessage(c, text, [], false);
    const el = c.container.lastElementChild!;
    expect(shape(el)).toEqual({
      cls: "message user-message",
      bubble: shown,
      markdown: null,
      buttons: ["Copy message"],
      elements: 2,
      raw: text,
    });
    expect(el.querySelector("b, img")).toBeNull();
  });

  it("a user message without text has no bubble", () => {
    const c = chat();
    drawUserMessage(c, "", [], false);
    expect(shape(c.container.lastElementChild!)).toMatchObject({ bubble: null, buttons: ["Copy message"] });
  });

  it("every message is its own copy: a change to one leaves the next as made", () => {
    const c = chat();
    drawUserMessage(c, "first", [], false);
    const first = c.container.lastElementChild!;
    first.querySelector(".bubble")!.textContent = "changed";
    first.querySelector("button")!.classList.add("copied");
    drawUserMessage(c, "second", [], true);
    const second = c.container.lastElementChild!;
    expect(second).not.toBe(first);
    expect(second.querySelector(".bubble")!.textContent).toBe("second");
    expect(second.querySelector("button")!.className).toBe("icon-button copy-message");
    expect(second.classList.contains("enter")).toBe(true);
    drawUserMessage(c, "third", [], false);
    expect(c.container.lastElementChild!.classList.contains("enter")).toBe(false);
  });

  it("assistant messages each get their own body, after one turn head", () => {
    const c = chat();
    drawUserMessage(c, "question", [], false);
    drawAssistantText(c, "one", undefined);
    drawAssistantText(c, "two", undefined);
    const items = Array.from(c.container.children);
    expect(items.map((e) => e.className)).toEqual(["message user-message", "turn-head", "message assistant-message", "message assistant-message"]);
    expect(items[1].textContent).toBe("Quenmoor");
    expect(items[1].children.length).toBe(0);
    expect(items.slice(2).map((e) => shape(e))).toMatchObject([
      { cls: "message assistant-message", bubble: null, markdown: "one", buttons: ["Copy message"], raw: "one" },
      { cls: "message assistant-message", bubble: null, markdown: "two", buttons: ["Copy message"], raw: "two" },
    ]);
    expect(items[2].querySelector(".markdown")).not.toBe(items[3].querySelector(".markdown"));
  });

  it("a run-time note stands beside the copy button, in a row made for them", () => {
    const c = chat();
    drawUserMessage(c, "question", [], false);
    drawAssistantText(c, "answer", undefined);
    const el = c.container.lastElementChild!;
    expect(el.querySelector(".message-actions")).toBeNull();
    expect(Array.from(el.children).map((e) => e.className)).toEqual(["markdown", "icon-button copy-message"]);
    addRunTimeNote(c, 12000, 2);
    addRunTimeNote(c, 14000, 3);
    const row = el.lastElementChild!;
    expect(row.className).toBe("message-actions");
    expect(Array.from(row.children).map((e) => e.className)).toEqual(["icon-button copy-message", "run-time"]);
    expect(el.querySelectorAll(".copy-message, .run-time").length).toBe(2);
  });
});
