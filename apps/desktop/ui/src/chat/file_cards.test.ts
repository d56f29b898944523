// The transcript's file cards and a user message's attachments: what they
// say, which buttons they offer, and what each button asks of the core.
import { beforeEach, describe, expect, it } from "vitest";
import { app } from "../app/app";
import { setInvoke } from "../app/core";
import { readProject } from "../app/model";
import "../project/previews";
import { newChat, showChat } from "./chat_view";
import { drawFileCard, drawUserMessage } from "./transcript";
import { freshPage } from "./test_page";
import { forgetThumbnails } from "./thumbnails";

const ROOT = "/home/u/Quenmoor/Acme";
const PROJECT = readProject({
  root: ROOT,
  title: "Acme",
  config: { id: "p1" },
  folders: [{ name: "Letters", path: "/home/u/Documents/Letters", writable: true, available: true }],
  files: [],
});
const THUMB = "data:image/jpeg;base64,/9j/4AAQ";

let calls: { cmd: string; args: Record<string, unknown> }[];

beforeEach(() => {
  freshPage();
  forgetThumbnails();
  app.entries = [{ kind: "opened", project: PROJECT, chats: [], loadCounter: 0 }];
  calls = [];
  setInvoke(async <T,>(cmd: string, args: Record<string, unknown> = {}): Promise<T> => {
    calls.push({ cmd, args });
    if (cmd === "image_view")
      return { url: THUMB, width: args.full ? 300 : 30, height: args.full ? 200 : 20, original_width: 3000, original_height: 2000, format: "jpeg" } as T;
    if (cmd === "preview_pdf") return new Uint8Array([37, 80, 68, 70]).buffer as T;
    return null as T;
  });
});

const settle = async () => {
  for (let i = 0; i < 20; i++) await new Promise((r) => setTimeout(r, 0));
};

function card(path: unknown, bytes: unknown = 2048) {
  const chat = newChat("p1");
  showChat(chat);
  drawFileCard(chat, { type: "file_written", path, bytes } as never, false);
  const el = chat.container.querySelector<HTMLElement>(".file-card")!;
  return {
    el,
    badge: el.querySelector(".type-badge")!.textContent,
    name: el.querySelector(".file-name")!.textContent,
    path: el.querySelector(".file-path")!.textContent,
    note: el.querySelector(".file-note")?.textContent ?? null,
    buttons: Array.from(el.querySelectorAll("button")).map((b) => b.textContent!.trim()),
  };
}

describe("a file card", () => {
  const cases = [
    { path: "Budget.xlsx", badge: "XLSX", name: "Budget.xlsx", shown: "Budget.xlsx · 2 KB", note: null, buttons: ["Show in folder", "Open"] },
    { path: "Letters/Reply to Ms Chen.pdf", badge: "PDF", name: "Reply to Ms Chen.pdf", shown: "Letters/Reply to Ms Chen.pdf · 2 KB", note: "Saved in your folder “Letters”", buttons: ["Preview", "Show in folder", "Open"] },
    { path: "/home/u/Documents/Letters/drafts/note.pdf", badge: "PDF", name: "note.pdf", shown: "Letters/drafts/note.pdf · 2 KB", note: "Saved in your folder “Letters”", buttons: ["Preview", "Show in folder", "Open"] },
    { path: "Lettersbox/a.pdf", badge: "PDF", name: "a.pdf", shown: "Lettersbox/a.pdf · 2 KB", note: null, buttons: ["Preview", "Show in folder", "Open"] },
    { path: "site/index.html", badge: "HTML", name: "index.html", shown: "site/index.html · 2 KB", note: null, buttons: ["Preview", "Show in folder"] },
    { path: "dashboards/sales-q3/dashboard.html", badge: "DASH", name: "sales-q3", shown: "dashboards/sales-q3/dashboard.html · 2 KB", note: null, buttons: ["Preview", "Show in folder"] },
    { path: "dashboards/sales-q3/data.json", badge: "DASH", name: "sales-q3", shown: "dashboards/sales-q3/data.json · 2 KB", note: null, buttons: ["Preview", "Show in folder"] },
    { path: "Photo.JPEG", badge: "JPEG", name: "Photo.JPEG", shown: "Photo.JPEG · 2 KB", note: null, buttons: ["Preview", "Show in folder", "Open"] },
    { path: "README", badge: "FILE", name: "README", shown: "README · 2 KB", note: null, buttons: ["Show in folder", "Open"] },
  ];
  for (const c of cases)
    it(`for ${c.path}`, () => {
      const got = card(c.path);
      expect({ badge: got.badge, name: got.name, path: got.path, note: got.note, buttons: got.buttons }).toEqual({
        badge: c.badge,
        name: c.name,
        path: c.shown,
        note: c.note,
        buttons: c.buttons,
      });
    });

  it("leaves the size out when the event's is no number, and escapes the name", () => {
    const got = card('<img src=x onerror="x">.txt', "12");
    expect(got.path).toBe('<img src=x onerror="x">.txt');
    expect(got.el.querySelector("img")).toBeNull();
    expect(card("a.txt", -4).path).toBe("a.txt");
  });

  it("shows the file in its folder, opens it, and previews it through the core", async () => {
    const got = card("Letters/Reply.pdf");
    const [preview, reveal, open] = Array.from(got.el.querySelectorAll<HTMLButtonElement>("button"));
    reveal.click();
    open.click();
    await settle();
    expect(calls.filter((c) => c.cmd !== "state_set")).toEqual([
      { cmd: "reveal_file", args: { root: ROOT, projectId: "p1", path: "Letters/Reply.pdf" } },
      { cmd: "open_file", args: { root: ROOT, projectId: "p1", path: "Letters/Reply.pdf" } },
    ]);
    preview.click();
    await settle();
    expect(calls.some((c) => c.cmd === "preview_pdf" && c.args.root === ROOT && c.args.path === "Letters/Reply.pdf")).toBe(true);
    const frame = document.querySelector<HTMLElement>("#modal .preview-frame");
    expect(frame?.getAttribute("aria-label")).toBe("PDF preview for Reply.pdf");
  });

  it("previews an image in the side panel, under the file's name", async () => {
    const got = card("Photo.png");
    got.el.querySelector<HTMLButtonElement>("button")!.click();
    await settle();
    expect(calls.find((c) => c.cmd === "image_view")?.args).toEqual({ root: ROOT, projectId: "p1", path: "Photo.png", sha256: null, full: true });
    const pane = document.getElementById("imagePane")!;
    expect(pane.closest<HTMLElement>(".panel-view")!.hidden).toBe(false);
    expect(pane.querySelector("img")?.getAttribute("width")).toBe("300");
    expect(pane.textContent).toContain("3000 × 2000 JPEG, shown as Quenmoor sends it to the model: 300 × 200, with its location and camera details removed. The file itself is unchanged.");
    expect(document.getElementById("panelTabs")!.textContent).toContain("Photo.png");
  });
});

describe("a user message's attachments", () => {
  it("shows images as thumbnails and other files as chips, and no text box without text", async () => {
    const chat = newChat("p1");
    showChat(chat);
    drawUserMessage(chat, "", [{ path: "Pasted image.png", sha256: "s1" }, { path: "Brief.odt" }, { path: "Letters/a.pdf" }], false);
    await settle();
    const el = chat.container.querySelector<HTMLElement>(".user-message")!;
    expect(el.querySelector(".bubble")).toBeNull();
    expect(el.querySelector(".thumb img")?.getAttribute("src")).toBe(THUMB);
    expect(calls.find((c) => c.cmd === "image_view")?.args).toEqual({ root: ROOT, projectId: "p1", path: "Pasted image.png", sha256: "s1", full: false });
    expect(Array.from(el.querySelectorAll(".file-chip")).map((c) => c.textContent!.trim())).toEqual(["Brief.odt", "a.pdf"]);
    // A file the page has no preview for is shown in its folder.
    el.querySelector<HTMLButtonElement>('.file-chip[data-file="Brief.odt"]')!.click();
    await settle();
    expect(calls.at(-1)).toEqual({ cmd: "reveal_file", args: { root: ROOT, projectId: "p1", path: "Brief.odt" } });
    el.querySelector<HTMLButtonElement>(".thumb")!.click();
    await settle();
    expect(calls.at(-1)?.args).toMatchObject({ path: "Pasted image.png", full: true });
  });
});

describe("an approval card's preview", () => {
  it("is offered for a file the page can preview, and opens it", async () => {
    const { liveApproval } = await import("./cards");
    const host = { canAct: () => true, decide: async () => {}, answer: async () => {}, markQuestion: () => {} };
    const card = (path: string) => liveApproval({ type: "approval_requested", id: "a1", summary: "Send it", preview: { path } }, host, undefined);
    expect(card("Quote.zip").querySelector('[data-act="preview"]')).toBeNull();
    const el = card("Letters/Quote.pdf");
    document.body.appendChild(el);
    const b = el.querySelector<HTMLButtonElement>('[data-act="preview"]')!;
    expect(b.textContent).toBe("Preview Quote.pdf");
    b.click();
    await settle();
    expect(calls.find((c) => c.cmd === "preview_pdf")?.args).toEqual({ root: ROOT, path: "Letters/Quote.pdf" });
  });
});
