// Pasting into the message field: which pastes are images, what reaches the
// core, and what the composer shows afterwards.
import { beforeEach, describe, expect, it } from "vitest";
import { app, hooks } from "../app/app";
import { setInvoke } from "../app/core";
import type { Attachment } from "../state/drafts";
import { newChat, showChat } from "./chat_view";
import { bindComposer, updateComposer } from "./composer";
import { PASTE_TOO_LARGE, PASTE_UNREADABLE, base64Of, imagesOfPaste, pastedImageData, type PasteOffer } from "./paste";
import { PROJECT, freshPage } from "./test_page";
import { forgetThumbnails } from "./thumbnails";

// The smallest real PNG: one transparent pixel.
const PNG = Uint8Array.from(
  atob("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg=="),
  (c) => c.charCodeAt(0),
);
const THUMB = "data:image/jpeg;base64,/9j/4AAQSkZJRg==";
const png = (name = "image.png") => new File([PNG], name, { type: "image/png" });

describe("which pastes are images", () => {
  const image = png();
  const cases: { name: string; offer: PasteOffer; images: number }[] = [
    { name: "an image alone", offer: { files: [image], html: null, text: null }, images: 1 },
    { name: "no image at all", offer: { files: [], html: "<p>hi</p>", text: "hi" }, images: 0 },
    { name: "a page's text whose HTML has no image element", offer: { files: [image], html: "<p>Quarterly <b>figures</b></p>", text: "Quarterly figures" }, images: 0 },
    { name: "HTML whose only image is text in a comment", offer: { files: [image], html: "<!-- <img src=x> --><p>a</p>", text: null }, images: 0 },
    { name: "an image copied from a page", offer: { files: [image], html: '<meta charset="utf-8"><img src="https://example.com/a.png">', text: null }, images: 1 },
    { name: "an image with its file name", offer: { files: [image], html: null, text: "Screenshot 2026-03-01 at 10.15.PNG" }, images: 1 },
    { name: "an image with its address", offer: { files: [image], html: null, text: "https://example.com/pictures/a.png?size=2" }, images: 1 },
    { name: "an image with a sentence", offer: { files: [image], html: null, text: "see the attached picture" }, images: 0 },
    { name: "an image with two file names", offer: { files: [image], html: null, text: "a.png\nb.png" }, images: 0 },
    { name: "an image with a name that is not an image's", offer: { files: [image], html: null, text: "notes.txt" }, images: 0 },
  ];
  for (const c of cases) it(c.name, () => expect(imagesOfPaste(c.offer).length).toBe(c.images));
});

describe("the bytes sent", () => {
  it("are the image's own bytes in standard base64", async () => {
    expect(await pastedImageData(png())).toBe(btoa(String.fromCharCode(...PNG)));
    // Larger than one slice of the encoder, with every byte value.
    const big = Uint8Array.from({ length: 0x8000 * 2 + 17 }, (_, i) => (i * 7) % 256);
    let plain = "";
    for (const b of big) plain += String.fromCharCode(b);
    expect(base64Of(big)).toBe(btoa(plain));
  });

  it("refuse an image over 50 MB before reading it, and a TIFF that cannot be redrawn", async () => {
    const huge = { size: 52_428_801, type: "image/png", arrayBuffer: () => Promise.reject(new Error("read")) } as unknown as File;
    await expect(pastedImageData(huge)).rejects.toThrow(PASTE_TOO_LARGE);
    const tiff = new File([Uint8Array.from([0x49, 0x49, 0x2a, 0, 8, 0, 0, 0])], "scan", { type: "" });
    await expect(pastedImageData(tiff)).rejects.toThrow(PASTE_UNREADABLE);
  });
});

interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

function paste(target: HTMLElement, files: File[], extra: Record<string, string> = {}): Event {
  const e = new Event("paste", { bubbles: true, cancelable: true });
  const types = [...(files.length ? ["Files"] : []), ...Object.keys(extra)];
  Object.defineProperty(e, "clipboardData", {
    value: {
      items: files.map((f) => ({ kind: "file", type: f.type, getAsFile: () => f })),
      files,
      types,
      getData: (t: string) => extra[t] ?? "",
    },
  });
  target.dispatchEvent(e);
  return e;
}

const settle = async () => {
  for (let i = 0; i < 20; i++) await new Promise((r) => setTimeout(r, 0));
};

describe("pasting into the composer", () => {
  let calls: Call[];
  let refuse: Set<number>;
  let reloads: string[];
  // What the shell answers for the clipboard's picture.
  let shellPicture: () => unknown;

  beforeEach(() => {
    freshPage();
    forgetThumbnails();
    calls = [];
    refuse = new Set();
    reloads = [];
    shellPicture = () => null;
    hooks.reloadProject = async (id) => void reloads.push(id);
    hooks.updateComposer = updateComposer;
    let n = 0;
    setInvoke(async <T,>(cmd: string, args: Record<string, unknown> = {}): Promise<T> => {
      calls.push({ cmd, args });
      if (cmd === "attach_pasted_image") {
        n++;
        if (refuse.has(n)) throw new Error("The pasted image can't be attached: the disk is full");
        return { path: `Pasted image ${n}.png`, sha256: `sha-${n}`, bytes: 2048 * n, copied: true } as T;
      }
      if (cmd === "plugin:clipboard|read_image") return shellPicture() as T;
      if (cmd === "image_view") return { url: THUMB, width: 40, height: 30, original_width: 1, original_height: 1, format: "png" } as T;
      if (cmd === "state_set" || cmd === "state_get") return null as T;
      throw new Error(`unexpected ${cmd}`);
    });
    bindComposer();
  });

  const prompt = () => document.getElementById("prompt") as HTMLTextAreaElement;
  const bar = () => document.getElementById("attachmentBar")!;
  const toast = () => document.getElementById("errorToast")!;

  it("attaches the pasted images with their pictures in the bar, removable one by one", async () => {
    const chat = newChat("p1");
    showChat(chat);
    const e = paste(prompt(), [png("a.png"), png("b.png")]);
    expect(e.defaultPrevented).toBe(true);
    await settle();
    const sent = calls.filter((c) => c.cmd === "attach_pasted_image");
    expect(sent.map((c) => c.args)).toEqual([
      { root: PROJECT.root, projectId: "p1", data: btoa(String.fromCharCode(...PNG)) },
      { root: PROJECT.root, projectId: "p1", data: btoa(String.fromCharCode(...PNG)) },
    ]);
    expect(chat.pendingAttachments.map((a) => a.path)).toEqual(["Pasted image 1.png", "Pasted image 2.png"]);
    expect(reloads).toEqual(["p1"]);
    expect(bar().hidden).toBe(false);
    const imgs = Array.from(bar().querySelectorAll<HTMLImageElement>(".thumb img"));
    expect(imgs.map((i) => [i.getAttribute("src"), i.width, i.height])).toEqual([
      [THUMB, 40, 30],
      [THUMB, 40, 30],
    ]);
    expect(calls.filter((c) => c.cmd === "image_view").map((c) => c.args)).toEqual([
      { root: PROJECT.root, projectId: "p1", path: "Pasted image 1.png", sha256: "sha-1", full: false },
      { root: PROJECT.root, projectId: "p1", path: "Pasted image 2.png", sha256: "sha-2", full: false },
    ]);
    // Stored with the chat's draft.
    expect(app.drafts.get("new:p1")?.attachments.map((a) => a.path)).toEqual(["Pasted image 1.png", "Pasted image 2.png"]);

    bar().querySelector<HTMLButtonElement>('[aria-label="Remove Pasted image 1.png"]')!.click();
    expect(chat.pendingAttachments.map((a) => a.path)).toEqual(["Pasted image 2.png"]);
    expect(bar().querySelectorAll(".thumb").length).toBe(1);
    // Drawn again, the picture already had is not asked for again.
    expect(calls.filter((c) => c.cmd === "image_view").length).toBe(2);
    bar().querySelector<HTMLButtonElement>('[aria-label="Remove Pasted image 2.png"]')!.click();
    expect(bar().hidden).toBe(true);
  });

  it("pastes text when the clipboard's HTML has no image element, and nothing reaches the core", async () => {
    const chat = newChat("p1");
    showChat(chat);
    const e = paste(prompt(), [png()], { "text/html": "<p>Totals</p>", "text/plain": "Totals" });
    expect(e.defaultPrevented).toBe(false);
    await settle();
    expect(calls.some((c) => c.cmd === "attach_pasted_image")).toBe(false);
    expect(chat.pendingAttachments).toEqual([]);
  });

  it("tells of an image the core refused and goes on with the others", async () => {
    const chat = newChat("p1");
    showChat(chat);
    refuse.add(2);
    paste(prompt(), [png("a.png"), png("b.png"), png("c.png")]);
    await settle();
    expect(toast().textContent).toBe("The pasted image can't be attached: the disk is full");
    expect(chat.pendingAttachments.map((a) => a.path)).toEqual(["Pasted image 1.png", "Pasted image 3.png"]);
  });

  it("keeps ten images to a message and says how many were left out", async () => {
    const chat = newChat("p1");
    const nine: Attachment[] = Array.from({ length: 9 }, (_, i) => ({ path: `old${i}.jpg`, sha256: `o${i}`, bytes: 1, copied: false }));
    chat.pendingAttachments.push(...nine);
    showChat(chat);
    paste(prompt(), [png(), png(), png()]);
    await settle();
    expect(chat.pendingAttachments.length).toBe(10);
    expect(toast().textContent).toBe("One message can show 10 images at most, so 2 weren't added. Send these first, then attach the rest.");
  });

  // WebKitGTK gives the page an empty clipboard when it holds only a picture.
  describe("a paste the page sees empty", () => {
    const PNG64 = btoa(String.fromCharCode(...PNG));

    it("attaches the picture the shell reads from the clipboard", async () => {
      const chat = newChat("p1");
      showChat(chat);
      shellPicture = () => PNG64;
      paste(prompt(), []);
      await settle();
      expect(calls.filter((c) => c.cmd !== "image_view" && !c.cmd.startsWith("state_")).map((c) => [c.cmd, c.args])).toEqual([
        ["plugin:clipboard|read_image", {}],
        ["attach_pasted_image", { root: PROJECT.root, projectId: "p1", data: PNG64 }],
      ]);
      expect(chat.pendingAttachments.map((a) => a.path)).toEqual(["Pasted image 1.png"]);
      expect(reloads).toEqual(["p1"]);
      expect(bar().querySelectorAll(".thumb img").length).toBe(1);
      expect(app.drafts.get("new:p1")?.attachments.map((a) => a.path)).toEqual(["Pasted image 1.png"]);
    });

    it("does nothing when the clipboard holds no picture, and never asks the shell for a paste with data", async () => {
      const chat = newChat("p1");
      showChat(chat);
      paste(prompt(), []);
      await settle();
      expect(calls.map((c) => c.cmd)).toEqual(["plugin:clipboard|read_image"]);
      expect(toast().hidden).toBe(true);
      calls = [];
      shellPicture = () => PNG64;
      paste(prompt(), [], { "text/plain": "Totals" });
      await settle();
      expect(calls).toEqual([]);
      expect(chat.pendingAttachments).toEqual([]);
    });

    const refusals: { name: string; answer: () => unknown; toast: string }[] = [
      {
        name: "the shell's refusal",
        answer: () => {
          throw new Error("The pasted image is larger than the 50 MB limit for images.");
        },
        toast: "The pasted image is larger than the 50 MB limit for images.",
      },
      { name: "an answer longer than an image at the limit", answer: () => "A".repeat(69_905_070), toast: PASTE_TOO_LARGE },
      { name: "an answer that is not text", answer: () => ({ data: PNG64 }), toast: PASTE_UNREADABLE },
      { name: "an empty text", answer: () => "", toast: PASTE_UNREADABLE },
    ];
    for (const r of refusals)
      it(`tells of ${r.name} and sends nothing to the core`, async () => {
        const chat = newChat("p1");
        showChat(chat);
        shellPicture = r.answer;
        paste(prompt(), []);
        await settle();
        expect(calls.some((c) => c.cmd === "attach_pasted_image")).toBe(false);
        expect(toast().textContent).toBe(r.toast);
        expect(chat.pendingAttachments).toEqual([]);
      });

    it("keeps ten images to a message", async () => {
      const chat = newChat("p1");
      chat.pendingAttachments.push(...Array.from({ length: 10 }, (_, i) => ({ path: `old${i}.jpg`, sha256: `o${i}`, bytes: 1, copied: false })));
      showChat(chat);
      shellPicture = () => PNG64;
      paste(prompt(), []);
      await settle();
      expect(chat.pendingAttachments.length).toBe(10);
      expect(toast().textContent).toBe("One message can show 10 images at most, so one wasn't added. Send these first, then attach the rest.");
    });
  });

  it("leaves the placeholder with the reason when a picture can't be had, and asks again on the next draw", async () => {
    let fail = true;
    setInvoke(async <T,>(cmd: string, args: Record<string, unknown> = {}): Promise<T> => {
      calls.push({ cmd, args });
      if (cmd === "image_view") {
        if (fail) throw new Error("the file is gone");
        return { url: THUMB, width: 10, height: 10 } as T;
      }
      // A hostile answer never becomes an image's source.
      return null as T;
    });
    const chat = newChat("p1");
    chat.pendingAttachments.push({ path: "gone.png", sha256: "g", bytes: 1, copied: false });
    showChat(chat);
    await settle();
    const slot = bar().querySelector<HTMLElement>(".thumb")!;
    expect(slot.querySelector("img")).toBeNull();
    expect(slot.dataset.tip).toBe("Can't show this image: the file is gone");
    fail = false;
    updateComposer();
    await settle();
    expect(bar().querySelector(".thumb img")?.getAttribute("src")).toBe(THUMB);
    expect(calls.filter((c) => c.cmd === "image_view").length).toBe(2);
  });
});

describe("a thumbnail answer", () => {
  it("is used only when it is an inline picture of a sensible size", async () => {
    const { readThumbnail } = await import("./thumbnails");
    expect(readThumbnail({ url: THUMB, width: 40, height: 30 })).toEqual({ url: THUMB, width: 40, height: 30 });
    for (const bad of [
      null,
      "data:image/png;base64,AAAA",
      { url: "javascript:alert(1)", width: 1, height: 1 },
      { url: "data:text/html;base64,PHNjcmlwdD4=", width: 1, height: 1 },
      { url: 'data:image/png;base64,AA" onerror="x', width: 1, height: 1 },
      { url: "https://example.com/a.png", width: 1, height: 1 },
      { url: THUMB, width: 0, height: 1 },
      { url: THUMB, width: 1e9, height: 1 },
      { url: THUMB, width: 1.5, height: 1 },
      { url: THUMB, width: "40", height: 30 },
    ])
      expect(readThumbnail(bad)).toBeNull();
  });
});

describe("filling thumbnails", () => {
  it("puts one picture in a placeholder that two draws asked for at once", async () => {
    forgetThumbnails();
    let answer!: (v: unknown) => void;
    const asks: unknown[] = [];
    setInvoke(<T,>(cmd: string, args: Record<string, unknown> = {}): Promise<T> => {
      asks.push([cmd, args]);
      return new Promise<T>((resolve) => (answer = resolve as (v: unknown) => void));
    });
    const { fillThumbnails, thumbnailMarkup } = await import("./thumbnails");
    const scope = document.createElement("div");
    scope.innerHTML = thumbnailMarkup("attachments/a.png", "sha-a").text;
    const first = fillThumbnails(scope, "/p", "p1");
    const second = fillThumbnails(scope, "/p", "p1");
    answer({ url: THUMB, width: 40, height: 30 });
    await Promise.all([first, second]);
    expect(asks.length).toBe(1);
    expect(scope.querySelectorAll(".thumb img").length).toBe(1);
  });
});
