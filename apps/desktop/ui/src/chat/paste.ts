// Images pasted into the message field become attachments of the next
// message: the clipboard's image files are sent to the core, which copies
// them into the project and answers their records.
import { hooks } from "../app/app";
import { invoke } from "../app/core";
import { failureText } from "../lib/text";
import { type Attachment, isAttachment } from "../state/drafts";
import { showToast } from "../ui/toast";
import { isImage } from "../lib/files";

export const PASTE_UNREADABLE = "The pasted image could not be read.";
// The core takes images up to 50 MB; a larger one is refused here, before it
// is read and encoded for nothing.
export const PASTE_TOO_LARGE = "The pasted image is larger than the 50 MB limit for images.";
const IMAGE_LIMIT = 52_428_800;

const WEB_ADDRESS = /^https?:\/\/\S+$/i;

// What a paste offers, read from the clipboard once.
export interface PasteOffer {
  files: File[];
  html: string | null;
  text: string | null;
}

export function readClipboard(data: DataTransfer | null): PasteOffer {
  if (!data) return { files: [], html: null, text: null };
  const files: File[] = [];
  for (const item of Array.from(data.items ?? [])) {
    if (item.kind !== "file" || !item.type.startsWith("image/")) continue;
    const f = item.getAsFile();
    if (f) files.push(f);
  }
  if (!files.length) for (const f of Array.from(data.files ?? [])) if (f.type.startsWith("image/")) files.push(f);
  const types = Array.from(data.types ?? []);
  return {
    files,
    html: types.includes("text/html") ? data.getData("text/html") : null,
    text: types.includes("text/plain") ? data.getData("text/plain") : null,
  };
}

// The images a paste attaches, or none when it is a paste of text: text
// copied from a page carries its pictures as files too, but the HTML then has
// no image element of its own, and text that is more than one image's name
// or address is what the user meant to paste.
export function imagesOfPaste(offer: PasteOffer): File[] {
  if (!offer.files.length) return [];
  if (offer.html !== null && offer.html.trim() && !hasImageElement(offer.html)) return [];
  if (offer.text !== null && offer.text.trim()) {
    const t = offer.text.trim();
    const oneName = !/[\r\n]/.test(t) && isImage(t);
    if (!oneName && !WEB_ADDRESS.test(t)) return [];
  }
  return offer.files;
}

function hasImageElement(markup: string): boolean {
  // Parsed, not matched: an "<img" inside text or a comment is no image.
  const doc = new DOMParser().parseFromString(markup, "text/html");
  return !!doc.querySelector("img");
}

function isTiff(file: File, head: Uint8Array): boolean {
  if (file.type === "image/tiff") return true;
  const le = head[0] === 0x49 && head[1] === 0x49 && head[2] === 0x2a && head[3] === 0;
  const be = head[0] === 0x4d && head[1] === 0x4d && head[2] === 0 && head[3] === 0x2a;
  return le || be;
}

// The webview draws TIFF on some systems and not others, and the core does
// not take it: it is drawn here and sent as PNG.
async function tiffAsPng(file: File): Promise<Uint8Array> {
  try {
    const bitmap = await createImageBitmap(file);
    const canvas = document.createElement("canvas");
    canvas.width = bitmap.width;
    canvas.height = bitmap.height;
    const ctx = canvas.getContext("2d");
    if (!ctx || !bitmap.width || !bitmap.height) throw new Error(PASTE_UNREADABLE);
    ctx.drawImage(bitmap, 0, 0);
    bitmap.close?.();
    const blob = await new Promise<Blob | null>((resolve) => canvas.toBlob(resolve, "image/png"));
    if (!blob) throw new Error(PASTE_UNREADABLE);
    return new Uint8Array(await blob.arrayBuffer());
  } catch {
    throw new Error(PASTE_UNREADABLE);
  }
}

// Standard base64, built in slices so that a large image never passes
// through one giant argument list.
export function base64Of(bytes: Uint8Array): string {
  const parts: string[] = [];
  const step = 0x8000;
  for (let i = 0; i < bytes.length; i += step) parts.push(String.fromCharCode(...bytes.subarray(i, i + step)));
  return btoa(parts.join(""));
}

export async function pastedImageData(file: File): Promise<string> {
  if (file.size > IMAGE_LIMIT) throw new Error(PASTE_TOO_LARGE);
  let bytes: Uint8Array;
  try {
    bytes = new Uint8Array(await file.arrayBuffer());
  } catch {
    throw new Error(PASTE_UNREADABLE);
  }
  if (isTiff(file, bytes.subarray(0, 4))) bytes = await tiffAsPng(file);
  return base64Of(bytes);
}

// Whether a paste carries no clipboard data at all. WebKitGTK hands the page
// such a paste when the clipboard holds only a picture (a screenshot); the
// shell then reads the picture itself.
export function isEmptyPaste(data: DataTransfer | null): boolean {
  if (!data) return true;
  return !(data.types?.length ?? 0) && !(data.items?.length ?? 0) && !(data.files?.length ?? 0);
}

// The base64 of an image at the limit: a longer answer is refused unread.
const IMAGE_LIMIT_BASE64 = 4 * Math.ceil(IMAGE_LIMIT / 3);

// The clipboard's picture as the shell reads it (PNG, as base64), or null
// when the clipboard holds none.
export async function shellPictureData(): Promise<string | null> {
  const data = await invoke<unknown>("plugin:clipboard|read_image");
  if (data === null || data === undefined) return null;
  if (typeof data !== "string" || !data) throw new Error(PASTE_UNREADABLE);
  if (data.length > IMAGE_LIMIT_BASE64) throw new Error(PASTE_TOO_LARGE);
  return data;
}

// Sends each image's data (none when its reader gives null); one that fails
// is told of and the others go on. The records answered, in order.
async function attachPastedData(p: { root: string; id: string }, readers: (() => Promise<string | null>)[]): Promise<Attachment[]> {
  const out: Attachment[] = [];
  for (const read of readers) {
    try {
      const data = await read();
      if (data === null) continue;
      const record = await invoke<unknown>("attach_pasted_image", { root: p.root, projectId: p.id, data });
      if (!isAttachment(record)) throw new Error("The pasted image's record came back in a form Quenmoor can't read.");
      out.push(record);
    } catch (e) {
      showToast(failureText(e));
    }
  }
  if (out.length) void hooks.reloadProject(p.id).catch(() => {});
  return out;
}

export function attachPastedImages(p: { root: string; id: string }, files: File[]): Promise<Attachment[]> {
  return attachPastedData(
    p,
    files.map((f) => () => pastedImageData(f)),
  );
}

// A paste the page saw empty: the clipboard's picture, if it holds one.
export function attachShellPicture(p: { root: string; id: string }): Promise<Attachment[]> {
  return attachPastedData(p, [shellPictureData]);
}
