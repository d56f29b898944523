/// <reference types="vite/client" />
// A PDF's pages drawn by the page itself: the webview's own viewer cannot
// read a document handed to a frame from this app's scheme. The drawing
// code and its worker are files of the app, never fetched from elsewhere,
// and the document runs no script of its own.
import workerUrl from "pdfjs-dist/build/pdf.worker.min.mjs?url";

type PdfModule = typeof import("pdfjs-dist");
let loaded: Promise<PdfModule> | null = null;

function pdfjs(): Promise<PdfModule> {
  loaded ??= import("pdfjs-dist").then((m) => {
    m.GlobalWorkerOptions.workerSrc = workerUrl;
    return m;
  });
  return loaded;
}

// The pages of `bytes` drawn into `host`, one canvas each, at the host's
// width; ends early when `current` stops holding.
export async function drawPdfPages(bytes: Uint8Array, host: HTMLElement, current: () => boolean): Promise<{ destroy: () => void }> {
  const m = await pdfjs();
  const task = m.getDocument({ data: bytes, isEvalSupported: false, enableXfa: false, disableAutoFetch: true, stopAtErrors: false });
  const doc = await task.promise;
  const destroy = () => void task.destroy().catch(() => {});
  const width = Math.max(320, host.clientWidth - 32 || 800);
  const ratio = Math.min(2, window.devicePixelRatio || 1);
  for (let n = 1; n <= doc.numPages && current(); n++) {
    const page = await doc.getPage(n);
    const base = page.getViewport({ scale: 1 });
    const viewport = page.getViewport({ scale: (width / base.width) * ratio });
    const canvas = document.createElement("canvas");
    canvas.className = "pdf-page";
    canvas.width = Math.floor(viewport.width);
    canvas.height = Math.floor(viewport.height);
    canvas.style.width = `${Math.floor(viewport.width / ratio)}px`;
    canvas.setAttribute("role", "img");
    canvas.setAttribute("aria-label", `Page ${n} of ${doc.numPages}`);
    host.appendChild(canvas);
    await page.render({ canvas, canvasContext: canvas.getContext("2d")!, viewport }).promise;
  }
  return { destroy };
}
