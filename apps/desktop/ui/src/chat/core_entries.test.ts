// The transcript drawn from the core's own entries: the file beside this test
// is written by the core's tests, so a change of shape on either side fails.
import { beforeEach, describe, expect, it } from "vitest";
import { newChatState } from "../state/chat_state";
import { liveApproval, type CardHost } from "./cards";
import entries from "./fixtures/ui_events.json";
import { setInvoke } from "../app/core";
import "../project/previews";
import { closeDialog } from "../ui/dialog";
import { freshPage } from "./test_page";
import { collectSources, drawToolCall, drawToolResult, drawTurnEnded, flushSources, heldCallArgs } from "./transcript";
import type { UiEvent } from "../state/records";

const entry = (name: keyof typeof entries) => structuredClone(entries[name]) as unknown as UiEvent;

function chat() {
  const c = newChatState("p1");
  document.body.appendChild(c.container);
  return c;
}

const settle = async () => {
  for (let i = 0; i < 10; i++) await new Promise((r) => setTimeout(r, 0));
};

beforeEach(() => freshPage());

describe("the Sources row", () => {
  it("names the project files and pages a tool read, not the app's own folder", () => {
    const c = chat();
    collectSources(c, { type: "user_message", text: "go" }, "/home/u/Quenmoor/Acme", []);
    collectSources(c, entry("tool_result_read"), "/home/u/Quenmoor/Acme", []);
    collectSources(c, entry("tool_result_failed"), "/home/u/Quenmoor/Acme", []);
    flushSources(c, false);
    const chips = Array.from(c.container.querySelectorAll<HTMLElement>(".sources .source-chip"));
    expect(chips.map((b) => [b.dataset.source, b.textContent])).toEqual([
      ["Notes/plan.md", "plan.md"],
      ["https://example.com/page", "example.com"],
    ]);
  });

  it.each([
    ["strings", ["Notes/plan.md"]],
    ["entries without a path", [{}, { path: 7 }, null]],
    ["a provenance that is no list", { path: "Notes/plan.md" }],
  ])("draws nothing for %s", (_, provenance) => {
    const c = chat();
    collectSources(c, { type: "tool_result", id: "c1", ok: true, content: {}, provenance }, "/home/u/Quenmoor/Acme", []);
    flushSources(c, false);
    expect(c.container.querySelector(".sources")).toBeNull();
  });
});

describe("a Sources chip", () => {
  it.each([
    ["a file the page previews opens its preview", "Letters/Reply.pdf", "preview_pdf"],
    ["any other file is shown in its folder", "Notes/plan.md", "reveal_file"],
  ])("%s", async (_, path, cmd) => {
    const calls: { cmd: string; args: Record<string, unknown> }[] = [];
    setInvoke(async <T,>(c: string, args: Record<string, unknown> = {}): Promise<T> => {
      calls.push({ cmd: c, args });
      return (c === "preview_pdf" ? new Uint8Array([37, 80, 68, 70]).buffer : null) as T;
    });
    const c = chat();
    collectSources(c, { type: "tool_result", id: "c1", ok: true, content: {}, provenance: [{ path }] }, "/home/u/Quenmoor/Acme", []);
    flushSources(c, false);
    c.container.querySelector<HTMLElement>(".source-chip")!.click();
    await settle();
    expect(calls.map((x) => [x.cmd, x.args.path])).toContainEqual([cmd, path]);
    closeDialog();
  });
});

describe("the arguments held for a call's result", () => {
  it.each([
    ["complete", 0],
    ["cancelled", 0],
    ["limit", 0],
    ["awaiting_approval", 1],
  ])("a turn that ended as %s holds %i", (reason, held) => {
    const c = chat();
    drawToolCall(c, entry("tool_call_read"), false);
    drawToolCall(c, { type: "tool_call", id: "c9", name: "list_files", args: {} }, false);
    drawToolResult(c, { ...entry("tool_result_read"), id: "c9" }, false);
    expect(heldCallArgs(c)).toBe(1);
    drawTurnEnded(c, { type: "turn_ended", reason }, false);
    expect(heldCallArgs(c)).toBe(held);
  });
});

describe("an approval card after a refused decision", () => {
  function card(name: "approval_email_gap" | "approval_docx", refuse: boolean[]) {
    const decided: boolean[] = [];
    const host: CardHost = {
      canAct: () => true,
      decide: async (_id, approved) => {
        decided.push(approved);
        if (refuse.shift()) throw new Error("The core refused.");
      },
      answer: async () => {},
      markQuestion: () => {},
    } as CardHost;
    const el = liveApproval(entry(name), host, undefined);
    document.body.appendChild(el);
    const button = (act: string) => el.querySelector<HTMLButtonElement>(`[data-act="${act}"]`)!;
    return { el, decided, button };
  }

  it("a failed Deny, then the gap filled: the visible Approve enables and decides", async () => {
    const { el, decided, button } = card("approval_email_gap", [true]);
    expect(button("approve").disabled).toBe(true);
    button("deny").click();
    await settle();
    expect(decided).toEqual([false]);
    const gap = el.querySelector<HTMLInputElement>("input[data-gap]")!;
    gap.value = "Ann";
    gap.dispatchEvent(new Event("input", { bubbles: true }));
    expect(button("approve").disabled).toBe(false);
    button("approve").click();
    await settle();
    expect(decided).toEqual([false, true]);
    expect(el.querySelector(".settled-line")?.textContent?.trim()).toBe("Approved");
  });

  it("an e-mail card lists its attachments, and says when there are none", () => {
    const { el } = card("approval_email_gap", []);
    expect(el.querySelector(".email-attachments")?.textContent?.trim()).toBe("No attachments");
    const withFile = entry("approval_email_gap") as unknown as { email: { card: { components: { attachments: string[] }[] } } };
    withFile.email.card.components[0].attachments = ["plan.pdf"];
    const host = { canAct: () => true, decide: async () => {}, answer: async () => {}, markQuestion: () => {} } as CardHost;
    const listed = liveApproval(withFile as unknown as UiEvent, host, undefined);
    expect(listed.querySelector(".email-attachments")?.textContent?.replace(/\s+/g, " ").trim()).toBe("Attachments plan.pdf");
  });

  it("a failed Approve, then every change unticked: Approve stays off", async () => {
    const { el, decided, button } = card("approval_docx", [true]);
    button("approve").click();
    await settle();
    expect(decided).toEqual([true]);
    const box = el.querySelector<HTMLInputElement>("[data-change]")!;
    expect(box.disabled).toBe(false);
    box.checked = false;
    box.dispatchEvent(new Event("change", { bubbles: true }));
    expect(button("approve").disabled).toBe(true);
    button("approve").click();
    await settle();
    expect(decided).toEqual([true]);
  });
});

describe("the Word edit card's markup", () => {
  it("is the Word review's drawing of each change's paragraphs", () => {
    const host: CardHost = { canAct: () => true, decide: async () => {}, answer: async () => {}, markQuestion: () => {} };
    const el = liveApproval(entry("approval_docx"), host, undefined);
    const markup = el.querySelector('.docx-markup[data-markup="0"]')!;
    expect(Array.from(markup.querySelectorAll(".ins, .del, .para-mark")).map((e) => `${e.className}:${e.getAttribute("data-change")}`)).toEqual(["ins:1", "del:2", "para-mark:3"]);
    expect(markup.querySelector("[data-para]")!.getAttribute("data-para")).toBe("4A1B");
    expect(markup.querySelector(".ins")!.getAttribute("title")).toBe("Inserted by Ann on 15 Mar 2026");
  });

  it("does not count as a change's box: Approve with every box ticked decides them all", async () => {
    const choices: unknown[] = [];
    const host: CardHost = {
      canAct: () => true,
      decide: async (_id, _approved, choice) => { choices.push(choice); },
      answer: async () => {},
      markQuestion: () => {},
    } as CardHost;
    const el = liveApproval(entry("approval_docx"), host, undefined);
    document.body.appendChild(el);
    const approve = el.querySelector<HTMLButtonElement>('[data-act="approve"]')!;
    expect(approve.disabled).toBe(false);
    approve.click();
    await settle();
    expect(choices).toEqual([null]);
  });
});
