// A Word review closed without saving does nothing afterwards: every later
// dialog shown in the same dialog element runs its own action and only that.
import { beforeEach, describe, expect, it } from "vitest";
import { setInvoke } from "../app/core";
import { navigation } from "../app/navigation";
import entries from "../chat/fixtures/ui_events.json";
import { freshPage, until } from "../chat/test_page";
import "../project/previews";
import { createProjectDialog } from "../sidebar/project_dialogs";
import { closeDialog } from "../ui/dialog";
import "./review";

const ROOT = "/home/u/Quenmoor/Acme";
let calls: { cmd: string; args: Record<string, unknown> }[];

beforeEach(() => {
  freshPage();
  closeDialog();
  calls = [];
  setInvoke(async <T,>(cmd: string, args: Record<string, unknown> = {}): Promise<T> => {
    calls.push({ cmd, args });
    if (cmd === "preview_docx") return structuredClone(entries.docx_preview) as T;
    if (cmd === "save_docx_decisions") return { path: args.path, decided: (args.decisions as unknown[]).length } as T;
    if (cmd === "preview_pdf") return new Uint8Array([37, 80, 68, 70]).buffer as T;
    if (cmd === "preview_html") return { title: "Price list", html: "<p>Prices</p>", bytes: 13 } as T;
    return null as T;
  });
});

const modal = () => document.getElementById("modal") as HTMLDialogElement;
const q = <T extends HTMLElement = HTMLElement>(sel: string) => modal().querySelector<T>(sel)!;
const prompt = () => document.getElementById("prompt") as HTMLTextAreaElement;

async function openAndCloseReview(): Promise<void> {
  await navigation.previewFile("Letter to client.docx");
  await until(() => !!modal().querySelector('[data-reject="1"]'), "the first review");
  q('[data-reject="1"]').click();
  q<HTMLButtonElement>(".modal-close").click();
  expect(modal().open).toBe(false);
}

async function preview(path: string): Promise<void> {
  await navigation.previewFile(path);
  await until(() => !!modal().querySelector('.preview-head [data-act="revise"]'), `the preview of ${path}`);
}

// Each later dialog, what it is asked to do, and the one thing that must
// follow: the commands sent and what the composer then holds.
const later: { name: string; run: () => Promise<void>; sent: unknown[]; composer: string }[] = [
  {
    name: "a PDF preview's Revise in chat",
    run: async () => {
      await preview("Quote.pdf");
      q('[data-act="revise"]').click();
    },
    sent: [["preview_pdf", "Quote.pdf"]],
    composer: 'Read "Quote.pdf" and create a revised PDF as a new version. ',
  },
  {
    name: "an HTML preview's Revise in chat",
    run: async () => {
      await preview("Prices.html");
      q('[data-act="revise"]').click();
    },
    sent: [["preview_html", "Prices.html"]],
    composer: 'Read "Prices.html" and update the page in place with these changes: ',
  },
  {
    name: "a PDF preview's Show in folder",
    run: async () => {
      await preview("Quote.pdf");
      q('[data-act="reveal"]').click();
    },
    sent: [["preview_pdf", "Quote.pdf"], ["reveal_file", "Quote.pdf"]],
    composer: "",
  },
  {
    name: "a PDF preview's Open",
    run: async () => {
      await preview("Quote.pdf");
      q('[data-act="open"]').click();
    },
    sent: [["preview_pdf", "Quote.pdf"], ["open_file", "Quote.pdf"]],
    composer: "",
  },
  {
    name: "an HTML preview's Show in folder",
    run: async () => {
      await preview("Prices.html");
      q('[data-act="reveal"]').click();
    },
    sent: [["preview_html", "Prices.html"], ["reveal_file", "Prices.html"]],
    composer: "",
  },
  {
    name: "the Create dialog's Open a project folder…",
    run: async () => {
      createProjectDialog();
      q('[data-act="open"]').click();
    },
    sent: [["plugin:dialog|open", undefined]],
    composer: "",
  },
  {
    name: "another review saved over its original",
    run: async () => {
      await navigation.previewFile("Second letter.docx");
      await until(() => !!modal().querySelector('[data-accept="2"]'), "the second review");
      q('[data-accept="2"]').click();
      q<HTMLInputElement>('[data-act="overwrite"]').checked = true;
      q('[data-act="save"]').click();
      await until(() => q(".status-line")?.textContent?.startsWith("Saved") ?? false, "the save");
    },
    sent: [["preview_docx", "Second letter.docx"], ["save_docx_decisions", "Second letter.docx"], ["preview_docx", "Second letter.docx"]],
    composer: "",
  },
];

describe("after a Word review is closed without saving", () => {
  it.each(later)("$name runs only its own action", async ({ run, sent, composer }) => {
    await openAndCloseReview();
    calls = [];
    await run();
    await until(() => calls.length >= sent.length, "the commands");
    // Room for a stale listener's command to follow.
    for (let i = 0; i < 10; i++) await new Promise((r) => setTimeout(r, 0));
    expect(calls.map((c) => [c.cmd, c.args.path])).toEqual(sent);
    expect(prompt().value).toBe(composer);
    const save = calls.find((c) => c.cmd === "save_docx_decisions");
    if (save) expect(save.args).toMatchObject({ path: "Second letter.docx", overwrite: true, decisions: [{ verdict: "accept", change: "2", author: null }] });
  });
});
