// Small pictures of image attachments, in the composer's bar and in drawn
// user messages. Each is asked of the core once per project folder and file
// for the life of the page; a failed ask is forgotten so that a later draw
// asks again.
import { invoke } from "../app/core";
import { html, type SafeHtml } from "../lib/html";
import { baseName, failureText } from "../lib/text";

export interface Thumbnail {
  url: string;
  width: number;
  height: number;
}

const asked = new Map<string, Promise<Thumbnail>>();

function cacheKey(root: string, path: string, sha256: string | null): string {
  return JSON.stringify([root, sha256 || `path:${path}`]);
}

// Only a picture the core made: an inline JPEG, PNG, GIF or WebP. Anything
// else in the answer is refused rather than put in an image's source.
const PICTURE_URL = /^data:image\/(jpeg|png|gif|webp);base64,[A-Za-z0-9+/]+={0,2}$/;
const MAX_SIDE = 4096;

export function readThumbnail(v: unknown): Thumbnail | null {
  if (!v || typeof v !== "object") return null;
  const t = v as Record<string, unknown>;
  const side = (n: unknown) => typeof n === "number" && Number.isInteger(n) && n > 0 && n <= MAX_SIDE;
  if (typeof t.url !== "string" || !PICTURE_URL.test(t.url) || !side(t.width) || !side(t.height)) return null;
  return { url: t.url, width: t.width as number, height: t.height as number };
}

export function thumbnail(root: string, projectId: string, path: string, sha256: string | null): Promise<Thumbnail> {
  const key = cacheKey(root, path, sha256);
  let p = asked.get(key);
  if (!p) {
    p = invoke<unknown>("image_view", { root, projectId, path, sha256, full: false }).then((v) => {
      const t = readThumbnail(v);
      if (!t) throw new Error("the picture came back in a form Quenmoor can't read");
      return t;
    });
    asked.set(key, p);
    p.catch(() => {
      if (asked.get(key) === p) asked.delete(key);
    });
  }
  return p;
}

// The placeholder drawn until the picture arrives; a button, since it opens
// the image's preview.
export function thumbnailMarkup(path: string, sha256: string | null, extra: SafeHtml | string = ""): SafeHtml {
  return html`<button type="button" class="thumb" data-thumb="${path}" data-sha="${sha256 ?? ""}" aria-label="Preview ${baseName(path)}">${extra}</button>`;
}

// Fills every placeholder under `scope` that has no picture yet.
export function fillThumbnails(scope: ParentNode, root: string, projectId: string): Promise<void> {
  const slots = Array.from(scope.querySelectorAll<HTMLElement>(".thumb[data-thumb]:not(.loaded)"));
  return Promise.all(
    slots.map(async (slot) => {
      const path = slot.dataset.thumb!;
      try {
        const t = await thumbnail(root, projectId, path, slot.dataset.sha || null);
        // A draw that came first may have filled it meanwhile.
        if (slot.classList.contains("loaded")) return;
        const img = document.createElement("img");
        img.src = t.url;
        img.width = t.width;
        img.height = t.height;
        img.alt = "";
        slot.prepend(img);
        slot.classList.add("loaded");
        slot.classList.remove("failed");
        delete slot.dataset.tip;
      } catch (e) {
        slot.classList.add("failed");
        slot.dataset.tip = `Can't show this image: ${failureText(e)}`;
      }
    }),
  ).then(() => undefined);
}

// For tests: a page that starts afresh.
export function forgetThumbnails(): void {
  asked.clear();
}
