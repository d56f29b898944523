// The Word review on a fake core answering with the Word engine's own
// preview (written by the core's tests).
import { beforeEach, describe, expect, it } from "vitest";
import { hooks } from "../app/app";
import { setInvoke } from "../app/core";
import { navigation } from "../app/navigation";
import entries from "../chat/fixtures/ui_events.json";
import { freshPage } from "../chat/test_page";
import "../project/previews";
import { closeDialog } from "../ui/dialog";
import "./review";

const ROOT = "/home/u/Quenmoor/Acme";
let calls: { cmd: string; args: Record<string, unknown> }[];
let saveFails: string | null;

const settle = async () => {
  for (let i = 0; i < 15; i++) await new Promise((r) => setTimeout(r, 0));
};
const modal = () => document.getElementById("modal")!;
const q = <T extends HTMLElement = HTMLElement>(sel: string) => modal().querySelector<T>(sel)!;
const texts = (sel: string) => Array.from(modal().querySelectorAll(sel)).map((e) => e.textContent!.replace(/\s+/g, " ").trim());

beforeEach(() => {
  freshPage();
  closeDialog();
  calls = [];
  saveFails = null;
  setInvoke(async <T,>(cmd: string, args: Record<string, unknown> = {}): Promise<T> => {
    calls.push({ cmd, args });
    if (cmd === "preview_docx") {
      const preview = structuredClone(entries.docx_preview) as { pane: { changes: unknown[] } };
      // The review copy a save wrote has no changes left.
      if (String(args.path).includes("(reviewed)")) preview.pane.changes = [];
      return preview as T;
    }
    if (cmd === "save_docx_decisions") {
      if (saveFails) throw new Error(saveFails);
      return { path: args.overwrite ? args.path : "Report (reviewed).docx", decided: (args.decisions as unknown[]).length } as T;
    }
    return null as T;
  });
});

async function open() {
  await navigation.previewFile("Report.docx");
  await settle();
}

describe("the Word review", () => {
  it("opens from a .docx preview, with its counts, views and changes", async () => {
    await open();
    expect(calls[0]).toEqual({ cmd: "preview_docx", args: { root: ROOT, path: "Report.docx" } });
    expect(q(".review-counts").textContent).toBe("1 paragraph · 1 image · 4 tracked changes");
    expect(texts("[data-mode]")).toEqual(["Markup", "Final", "Original"]);
    expect(q('[data-mode="markup"]').getAttribute("aria-pressed")).toBe("true");
    expect(q<HTMLButtonElement>('[data-act="ask"]').disabled).toBe(true);
    expect(texts(".change-pick")).toEqual([
      "Inserted by Ann on 15 Mar 2026 within 30 days",
      "Deleted by Bo at once",
      "Inserted by Ann Paragraph mark",
      "Formatting by Bo Formatting",
    ]);
    expect(texts(".change-item .note")).toEqual(["Open in Word to decide this change"]);
    expect(texts(".author-list li span")).toEqual(["Ann", "Bo"]);
    expect(q<HTMLButtonElement>('[data-act="save"]').disabled).toBe(true);
    expect(q(".review-doc img").getAttribute("src")).toBe("data:image/png;base64,iVBORw0KGgo=");
  });

  it.each([
    ["Accept all", '[data-all="accept"]', "Save 3 decisions", ["Accepted when you save", "Accepted when you save", "Accepted when you save", "Open in Word to decide this change"]],
    ["Reject theirs for Bo", '[data-author-reject="Bo"]', "Save 1 decision", ["Rejected when you save", "Open in Word to decide this change"]],
    ["Reject one", '[data-reject="1"]', "Save 1 decision", ["Rejected when you save", "Open in Word to decide this change"]],
    ["Reject one, then Accept all", '[data-reject="2"] [data-all="accept"]', "Save 3 decisions", ["Accepted when you save", "Rejected when you save", "Accepted when you save", "Open in Word to decide this change"]],
  ])("%s stages only what can be decided here", async (_, sel, save, notes) => {
    await open();
    for (const one of sel.split(" ")) q(one).click();
    expect(q('[data-act="save"]').textContent).toBe(save);
    expect(texts(".change-item .note").map((t) => t.replace(/ Undo$/, ""))).toEqual(notes);
  });

  it("after Accept all, Markup shows the final text with no marks; Undo takes one back", async () => {
    await open();
    q('[data-all="accept"]').click();
    expect(modal().querySelectorAll(".review-doc .ins, .review-doc .del").length).toBe(0);
    const markup = q(".review-doc").textContent!.replace("¶", "");
    q('[data-mode="final"]').click();
    expect(q(".review-doc").textContent).toBe(markup);
    q('[data-mode="markup"]').click();
    q('[data-undo="2"]').click();
    expect(texts(".review-doc .del")).toEqual(["at once"]);
  });

  it("a change picked selects it and its paragraph; Ask Quenmoor names both", async () => {
    await open();
    q('[data-pick="2"]').click();
    expect(q(".review-doc [data-para]").classList.contains("selected")).toBe(true);
    expect(q('.review-doc [data-change="2"]').classList.contains("selected")).toBe(true);
    q('[data-act="ask"]').click();
    expect((document.getElementById("prompt") as HTMLTextAreaElement).value).toBe('In "Report.docx", paragraph 4A1B (change 2): ');
  });

  it("saves the staged decisions, then reads the saved file back", async () => {
    await open();
    q('[data-reject="1"]').click();
    q('[data-accept="2"]').click();
    q('[data-act="save"]').click();
    await settle();
    expect(calls.find((c) => c.cmd === "save_docx_decisions")?.args).toEqual({
      root: ROOT, path: "Report.docx", sha256: "a".repeat(64), overwrite: false,
      decisions: [{ verdict: "reject", change: "1", author: null }, { verdict: "accept", change: "2", author: null }],
    });
    expect(calls.at(-1)).toEqual({ cmd: "preview_docx", args: { root: ROOT, path: "Report (reviewed).docx" } });
    expect(q(".status-line").textContent).toBe("Saved 2 decisions to Report (reviewed).docx.");
    expect(modal().querySelectorAll(".change-list li").length).toBe(0);
  });

  it("a save reads the project again, so that Files shows what it wrote", async () => {
    const reads: string[] = [];
    hooks.reloadProject = async (id) => void reads.push(id);
    await open();
    q('[data-accept="2"]').click();
    q('[data-act="save"]').click();
    await settle();
    expect(reads).toEqual(["p1"]);
    hooks.reloadProject = async () => {};
  });

  it("a refused save keeps the decisions and says nothing was saved", async () => {
    saveFails = "The document changed since this preview. Open it again to review the current version.";
    await open();
    q('[data-reject="1"]').click();
    q<HTMLInputElement>('[data-act="overwrite"]').checked = true;
    q('[data-act="save"]').click();
    await settle();
    expect(q(".status-line").textContent).toBe(`Nothing was saved: ${saveFails}`);
    expect(q<HTMLButtonElement>('[data-act="save"]').disabled).toBe(false);
    expect(q('[data-act="save"]').textContent).toBe("Save 1 decision");
    expect(q<HTMLInputElement>('[data-act="overwrite"]').checked).toBe(true);
    expect(calls.find((c) => c.cmd === "save_docx_decisions")?.args.overwrite).toBe(true);
  });

  it.each([
    ["no answer", null],
    ["no pane", { sha256: "x" }],
    ["a pane of junk", { sha256: "x", pane: { blocks: [{ type: "table", rows: [[["x"]]] }, 5], changes: "no" } }],
  ])("a preview with %s never throws past the dialog", async (_, answer) => {
    setInvoke(async <T,>() => answer as T);
    await navigation.previewFile("Report.docx").catch(() => {});
    await settle();
    expect(() => modal().textContent).not.toThrow();
  });
});
