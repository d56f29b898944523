// Project files opened without leaving the app: images in the side panel's
// image view, PDFs, HTML pages and dashboards in a full dialog; and the two ways out to
// the desktop, showing a file in its folder and opening it in its own app.
import { currentProject } from "../app/app";
import { invoke } from "../app/core";
import { html, raw } from "../lib/html";
import { icon } from "../lib/icons";
import { baseName, failureText, sizeText } from "../lib/text";
import { navigation, offer } from "../app/navigation";
import { canPreview, dashboardFolder, isHtmlPage, isImage, isPdf } from "../lib/files";
import { closeDialog, noteOpener, showDialog } from "../ui/dialog";
import { openPanel, setPanelLabel } from "../ui/panel";
import { showToast } from "../ui/toast";
import { putInComposer } from "../ui/shell";
import { drawPdfPages } from "./pdf_pages";
import { releaseDashboard, showDashboard } from "./dashboard_preview";

function project() {
  const p = currentProject();
  if (!p) throw new Error("No project is open.");
  return p;
}

export async function revealFile(path: string): Promise<void> {
  const p = project();
  await invoke("reveal_file", { root: p.root, projectId: p.id, path });
}

// HTML pages open in their preview: handed to the desktop they would run
// their scripts in a browser.
export async function openFile(path: string): Promise<void> {
  if (isHtmlPage(path) && canPreview(path)) return previewFile(path);
  const p = project();
  await invoke("open_file", { root: p.root, projectId: p.id, path });
}

// Opens the preview of `path`; the button that asked is disabled meanwhile.
export async function previewFile(path: string, button?: HTMLButtonElement | null): Promise<void> {
  if (button) {
    noteOpener(button);
    button.disabled = true;
  }
  try {
    if (!canPreview(path)) await revealFile(path);
    else if (isImage(path)) await showImage(path);
    else if (dashboardFolder(path) !== null) await showDashboard(path);
    else if (isPdf(path)) await showDocument(path, "pdf");
    else if (isHtmlPage(path)) await showDocument(path, "html");
    else await navigation.reviewDocument(path);
  } finally {
    noteOpener(null);
    if (button) button.disabled = false;
  }
}

// Image view -------------------------------------------------------------

let imageCounter = 0;

function fileActions(path: string, open: boolean) {
  return html`<button type="button" class="button small" data-act="reveal">${raw(icon("folder"))}Show in folder</button>${open ? html`<button type="button" class="button small" data-act="open">Open</button>` : ""}`;
}

function bindFileActions(scope: HTMLElement, path: string): void {
  scope.querySelector('[data-act="reveal"]')?.addEventListener("click", () => revealFile(path).catch((e) => showToast(failureText(e))));
  scope.querySelector('[data-act="open"]')?.addEventListener("click", () => openFile(path).catch((e) => showToast(failureText(e))));
}

export function readImageView(v: unknown) {
  if (!v || typeof v !== "object") return null;
  const r = v as Record<string, unknown>;
  const n = (x: unknown) => typeof x === "number" && Number.isInteger(x) && x > 0 && x <= 65535;
  if (typeof r.url !== "string" || !/^data:image\/(jpeg|png|gif|webp);base64,/.test(r.url)) return null;
  if (!n(r.width) || !n(r.height) || !n(r.original_width) || !n(r.original_height) || typeof r.format !== "string") return null;
  return { url: r.url, width: r.width as number, height: r.height as number, originalWidth: r.original_width as number, originalHeight: r.original_height as number, format: r.format };
}

export async function showImage(path: string): Promise<void> {
  const p = project();
  const pane = document.getElementById("imagePane");
  if (!pane) return;
  const counter = ++imageCounter;
  setPanelLabel("image", baseName(path));
  openPanel("image");
  pane.innerHTML = html`<div class="image-head"><div class="file-info"><div class="file-name" data-tip="${path}">${baseName(path)}</div><div class="file-path">${path}</div></div>
    <div class="file-actions">${fileActions(path, true)}</div></div>
    <div class="image-body"><span class="spinner" role="status" aria-label="Loading"></span></div>`.text;
  bindFileActions(pane, path);
  const body = pane.querySelector<HTMLElement>(".image-body")!;
  let text: string;
  try {
    const view = readImageView(await invoke<unknown>("image_view", { root: p.root, projectId: p.id, path, sha256: null, full: true }));
    if (counter !== imageCounter) return;
    if (!view) throw new Error("the image came back in a form Quenmoor can't read");
    body.innerHTML = html`<img src="${view.url}" width="${view.width}" height="${view.height}" alt="${baseName(path)}" />
      <p class="meta">${view.originalWidth} × ${view.originalHeight} ${view.format.toUpperCase()}, shown as Quenmoor sends it to the model: ${view.width} × ${view.height}, with its location and camera details removed. The file itself is unchanged.</p>`.text;
    return;
  } catch (e) {
    text = failureText(e);
  }
  if (counter !== imageCounter) return;
  body.innerHTML = html`<p class="notice error" role="alert">${raw(icon("alert"))}This image can't be shown: ${text}</p>`.text;
}

// PDF and HTML previews ---------------------------------------------------

// The one object address a document preview holds; released before the next
// and whenever its dialog goes.
let documentUrl: string | null = null;
let pdfDocument: { destroy: () => void } | null = null;

export function releaseDocument(): void {
  releaseDashboard();
  if (documentUrl) URL.revokeObjectURL(documentUrl);
  documentUrl = null;
  pdfDocument?.destroy();
  pdfDocument = null;
}

function pdfBytes(v: unknown): Uint8Array {
  if (v instanceof ArrayBuffer) return new Uint8Array(v);
  if (v instanceof Uint8Array) return v;
  if (Array.isArray(v) && v.every((b) => Number.isInteger(b) && b >= 0 && b <= 255)) return Uint8Array.from(v as number[]);
  throw new Error("PDF preview returned an invalid binary response");
}

function readHtmlPreview(v: unknown): { title: string; html: string; bytes: number } {
  const r = (v && typeof v === "object" ? v : {}) as Record<string, unknown>;
  if (typeof r.html !== "string") throw new Error("The page's preview came back in a form Quenmoor can't read.");
  return { title: typeof r.title === "string" && r.title.trim() ? r.title : "", html: r.html, bytes: typeof r.bytes === "number" ? r.bytes : r.html.length };
}

let documentCounter = 0;

function reviseText(path: string, kind: "pdf" | "html"): string {
  return kind === "html" ? `Read "${path}" and update the page in place with these changes: ` : `Read "${path}" and create a revised PDF as a new version. `;
}

// Puts a request about the file into the composer, the caret at its end.
function reviseInChat(text: string): void {
  releaseDocument();
  closeDialog();
  putInComposer(text);
}

async function showDocument(path: string, kind: "pdf" | "html"): Promise<void> {
  const p = project();
  const name = baseName(path);
  const counter = ++documentCounter;
  releaseDocument();
  // Closed while loading: the answer is dropped when it comes.
  let closed = false;
  showDialog(html`<div class="preview-loading"><span class="spinner" aria-hidden="true"></span><p>Opening ${name}…</p></div>`, {
    size: "full",
    className: "preview-dialog",
    label: name,
    onClose: () => (closed = true),
  });
  try {
    let blob: Blob | null = null;
    let pdf: Uint8Array | null = null;
    let title = name;
    let bytes: number;
    if (kind === "pdf") {
      pdf = pdfBytes(await invoke<unknown>("preview_pdf", { root: p.root, path }));
      bytes = pdf.length;
    } else {
      const page = readHtmlPreview(await invoke<unknown>("preview_html", { root: p.root, path }));
      blob = new Blob([page.html], { type: "text/html" });
      title = page.title || name;
      bytes = page.bytes;
    }
    if (closed || counter !== documentCounter) return;
    const url = blob ? URL.createObjectURL(blob) : null;
    const frameTitle = `${kind === "pdf" ? "PDF" : "HTML"} preview for ${name}`;
    // A page previewed runs nothing: no scripts, no forms, no origin of its own.
    const frame =
      kind === "pdf"
        ? html`<div class="preview-frame pdf-pages" role="document" tabindex="0" aria-label="${frameTitle}"></div>`
        : html`<iframe class="preview-frame" title="${frameTitle}" sandbox="" referrerpolicy="no-referrer" src="${url}"></iframe>`;
    const body = showDialog(
      html`<div class="preview-head"><div class="file-info"><h2 class="file-name">${title}</h2><div class="file-path">${path} · ${sizeText(bytes)}</div></div>
        <div class="file-actions"><button type="button" class="button small" data-act="revise">Revise in chat</button>${fileActions(path, kind === "pdf")}</div></div>${frame}`,
      { size: "full", className: "preview-dialog", onClose: releaseDocument },
    );
    documentUrl = url;
    bindFileActions(body, path);
    body.querySelector('[data-act="revise"]')!.addEventListener("click", () => reviseInChat(reviseText(path, kind)));
    if (pdf) {
      const host = body.querySelector<HTMLElement>(".pdf-pages")!;
      // A file the drawing cannot read stays open in the dialog, with
      // Open and Show in folder beside the reason.
      try {
        const drawn = await drawPdfPages(pdf, host, () => counter === documentCounter && host.isConnected);
        if (counter === documentCounter) pdfDocument = drawn;
        else drawn.destroy();
      } catch (e) {
        const note = document.createElement("p");
        note.className = "note";
        note.textContent = `This PDF can't be shown here: ${failureText(e)}`;
        host.replaceChildren(note);
      }
    }
  } catch (e) {
    if (counter !== documentCounter) return;
    releaseDocument();
    if (!closed) closeDialog();
    showToast(failureText(e));
  }
}

offer({ previewFile, openFile, revealFile });
