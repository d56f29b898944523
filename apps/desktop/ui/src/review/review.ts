// The Word review: a document read in markup, final or original form, its
// tracked changes accepted or rejected one by one, by author or all at once,
// and the decisions saved into the file.
import { currentProject, hooks } from "../app/app";
import { invoke } from "../app/core";
import { navigation, offer } from "../app/navigation";
import { html, raw, type SafeHtml } from "../lib/html";
import { icon } from "../lib/icons";
import { baseName, displayPath, failureText, plural } from "../lib/text";
import { closeDialog, showDialog } from "../ui/dialog";
import { changeDate, decidable, kindWord, readPane, renderDocument, type DocChange, type DocMode, type DocPane, type Verdict } from "../ui/docx_render";
import { showToast } from "../ui/toast";
import { putInComposer } from "../ui/shell";

export interface WordPreview {
  title: string;
  sha256: string;
  pane: DocPane;
  pictures: Record<string, string>;
  paragraphs: number;
  tables: number;
  images: number;
}

const count = (v: unknown): number => (typeof v === "number" && Number.isFinite(v) && v >= 0 ? Math.floor(v) : 0);

export function readWordPreview(v: unknown): WordPreview {
  if (!v || typeof v !== "object") throw new Error("The Word preview came back in a form Quenmoor can't read.");
  const o = v as Record<string, unknown>;
  if (typeof o.sha256 !== "string" || !o.pane || typeof o.pane !== "object") throw new Error("The Word preview came back in a form Quenmoor can't read.");
  const pictures: Record<string, string> = {};
  if (o.pictures && typeof o.pictures === "object")
    for (const [k, url] of Object.entries(o.pictures as Record<string, unknown>)) if (typeof url === "string") pictures[k] = url;
  return { title: typeof o.title === "string" ? o.title : "", sha256: o.sha256, pane: readPane(o.pane), pictures, paragraphs: count(o.paragraphs), tables: count(o.tables), images: count(o.images) };
}

export function countsLine(p: WordPreview): string {
  const parts = [plural(p.paragraphs, "paragraph")];
  if (p.tables) parts.push(plural(p.tables, "table"));
  if (p.images) parts.push(plural(p.images, "image"));
  if (p.pane.changes.length) parts.push(plural(p.pane.changes.length, "tracked change"));
  return parts.join(" · ");
}

export function quoteOf(c: DocChange): string {
  if (c.text) return c.text.length > 200 ? c.text.slice(0, 200) : c.text;
  return c.kind === "formatting" ? "Formatting" : "Paragraph mark";
}

interface Review {
  root: string;
  path: string;
  preview: WordPreview;
  mode: DocMode;
  staged: Map<string, Verdict>;
  para: string | null;
  change: string | null;
  status: string;
  saving: boolean;
}

let review: Review | null = null;
let counter = 0;

function changeItem(r: Review, c: DocChange): SafeHtml {
  const when = changeDate(c.date);
  const staged = r.staged.get(c.id);
  const actions = c.undecidable
    ? html`<p class="note">Open in Word to decide this change</p>`
    : staged
      ? html`<p class="note">${staged === "accept" ? "Accepted when you save" : "Rejected when you save"} <button type="button" class="link-button" data-undo="${c.id}">Undo</button></p>`
      : html`<div class="row-actions"><button type="button" class="button small" data-accept="${c.id}">Accept</button><button type="button" class="button small" data-reject="${c.id}">Reject</button></div>`;
  return html`<li class="change-item${r.change === c.id ? " selected" : ""}" data-item="${c.id}">
    <button type="button" class="change-pick" data-pick="${c.id}"><strong>${kindWord(c.kind)} by ${c.author ?? "an unknown author"}</strong>${when ? ` on ${when}` : ""} <q>${quoteOf(c)}</q></button>${actions}</li>`;
}

function changesMarkup(r: Review): SafeHtml {
  const { pane } = r.preview;
  // A saved copy with nothing left to decide still says where it went.
  if (!pane.changes.length)
    return r.status ? html`<aside class="review-changes" aria-label="Tracked changes"><p class="status-line" role="status">${r.status}</p></aside>` : html``;
  const n = r.staged.size;
  return html`<aside class="review-changes" aria-label="Tracked changes"><h3>Tracked changes</h3>
    <div class="row-actions"><button type="button" class="button small" data-all="accept">Accept all</button><button type="button" class="button small" data-all="reject">Reject all</button></div>
    ${pane.authors.length > 1
      ? html`<ul class="author-list">${pane.authors.map((a) => html`<li><span>${a}</span><button type="button" class="link-button" data-author-accept="${a}">Accept theirs</button><button type="button" class="link-button" data-author-reject="${a}">Reject theirs</button></li>`)}</ul>`
      : ""}
    <ol class="change-list">${pane.changes.map((c) => changeItem(r, c))}</ol>
    <div class="review-save"><label class="check"><input type="checkbox" data-act="overwrite" /><span>Replace the original</span></label>
      <button type="button" class="button primary" data-act="save" ${n && !r.saving ? "" : raw("disabled")}>${r.saving ? "Saving…" : n ? `Save ${plural(n, "decision")}` : "Save"}</button>
      <p class="status-line" role="status">${r.status}</p></div></aside>`;
}

function headMarkup(r: Review): SafeHtml {
  const mode = (m: DocMode, label: string) => html`<button type="button" class="button small" data-mode="${m}" aria-pressed="${String(r.mode === m)}">${label}</button>`;
  return html`<div class="preview-head"><div class="file-info"><h2 class="file-name">${r.preview.title || baseName(r.path)}</h2><div class="file-path">${displayPath(r.path)}</div><div class="meta review-counts">${countsLine(r.preview)}</div></div>
    <div class="file-actions"><div class="view-switch" role="group" aria-label="View">${mode("markup", "Markup")}${mode("final", "Final")}${mode("original", "Original")}</div>
      <button type="button" class="button small" data-act="ask" ${r.para ? "" : raw("disabled")}>Ask Quenmoor</button>
      <button type="button" class="button small" data-act="revise">Revise in chat</button>
      <button type="button" class="button small" data-act="reveal">${raw(icon("folder"))}Show in folder</button>
      <button type="button" class="button small" data-act="open">Open in Word</button></div></div>`;
}

function drawDocument(body: HTMLElement, r: Review): void {
  const doc = body.querySelector<HTMLElement>(".review-doc")!;
  doc.replaceChildren(renderDocument(r.preview.pane, r.mode, r.staged, r.preview.pictures));
  markSelection(body, r);
}

function markSelection(body: HTMLElement, r: Review): void {
  body.querySelectorAll(".review-doc .selected").forEach((e) => e.classList.remove("selected"));
  if (r.para) body.querySelector(`.review-doc [data-para="${CSS.escape(r.para)}"]`)?.classList.add("selected");
  if (r.change) body.querySelectorAll(`.review-doc [data-change="${CSS.escape(r.change)}"]`).forEach((e) => e.classList.add("selected"));
}

// The side list and the head drawn again; the keyboard stays on the same control.
function drawControls(body: HTMLElement, r: Review): void {
  const active = document.activeElement instanceof HTMLElement && body.contains(document.activeElement) ? document.activeElement : null;
  const key = active ? Array.from(active.attributes).find((a) => a.name.startsWith("data-")) : undefined;
  const overwrite = body.querySelector<HTMLInputElement>('[data-act="overwrite"]')?.checked ?? false;
  body.querySelector(".preview-head")!.outerHTML = headMarkup(r).text;
  const side = body.querySelector(".review-changes");
  const markup = changesMarkup(r).text;
  if (side) side.outerHTML = markup;
  else if (markup) body.querySelector(".review-body")!.insertAdjacentHTML("beforeend", markup);
  const box = body.querySelector<HTMLInputElement>('[data-act="overwrite"]');
  if (box) box.checked = overwrite;
  if (key) {
    const again = body.querySelector<HTMLElement>(`[${key.name}="${CSS.escape(key.value)}"]`);
    (again ?? body.querySelector<HTMLElement>(".change-list [data-pick]"))?.focus();
  }
}

function redraw(body: HTMLElement, r: Review, doc = true): void {
  if (doc) drawDocument(body, r);
  else markSelection(body, r);
  drawControls(body, r);
}

function reviseInChat(text: string): void {
  closeDialog();
  putInComposer(text);
}

function stage(r: Review, ids: string[], v: Verdict | null): void {
  for (const id of ids) {
    if (v) r.staged.set(id, v);
    else r.staged.delete(id);
  }
  r.status = "";
}

async function save(body: HTMLElement, r: Review): Promise<void> {
  const overwrite = body.querySelector<HTMLInputElement>('[data-act="overwrite"]')?.checked ?? false;
  const decisions = [...r.staged].map(([change, verdict]) => ({ verdict, change, author: null }));
  r.saving = true;
  drawControls(body, r);
  try {
    const answer = (await invoke<unknown>("save_docx_decisions", { root: r.root, path: r.path, sha256: r.preview.sha256, decisions, overwrite })) as Record<string, unknown> | null;
    const path = answer && typeof answer.path === "string" ? answer.path : r.path;
    const decided = answer && typeof answer.decided === "number" ? answer.decided : decisions.length;
    // The saved copy (or the new original) shows in Files under the review.
    const project = currentProject();
    if (project && project.root === r.root) void hooks.reloadProject(project.id).catch(() => {});
    const fresh = readWordPreview(await invoke<unknown>("preview_docx", { root: r.root, path }));
    if (review !== r) return;
    Object.assign(r, { path, preview: fresh, staged: new Map(), para: null, change: null, saving: false, status: `Saved ${plural(decided, "decision")} to ${path}.` });
    redraw(body, r);
  } catch (e) {
    if (review !== r) return;
    r.saving = false;
    r.status = `Nothing was saved: ${failureText(e)}`;
    drawControls(body, r);
  }
}

function bind(body: HTMLElement, r: Review): void {
  body.addEventListener("click", (e) => {
    const t = e.target as HTMLElement;
    const pick = t.closest<HTMLElement>("[data-pick]");
    const inDoc = t.closest<HTMLElement>(".review-doc [data-change]");
    if (pick || inDoc) {
      const id = (pick?.dataset.pick ?? inDoc!.dataset.change)!;
      r.change = id;
      r.para = r.preview.pane.changes.find((c) => c.id === id)?.paragraph || inDoc?.closest<HTMLElement>("[data-para]")?.dataset.para || r.para;
      redraw(body, r, false);
      return;
    }
    const para = t.closest<HTMLElement>(".review-doc [data-para]");
    if (para) {
      r.para = para.dataset.para!;
      r.change = null;
      redraw(body, r, false);
      return;
    }
    const mode = t.closest<HTMLElement>("[data-mode]");
    if (mode) {
      r.mode = mode.dataset.mode as DocMode;
      return redraw(body, r);
    }
    const el = t.closest<HTMLElement>("[data-accept], [data-reject], [data-undo], [data-all], [data-author-accept], [data-author-reject], [data-act]");
    if (!el) return;
    const ds = el.dataset;
    // The buttons for many decide what is still open: a change decided one
    // by one keeps its decision.
    const ok = decidable(r.preview.pane).filter((c) => !r.staged.has(c.id));
    if (ds.accept) stage(r, [ds.accept], "accept");
    else if (ds.reject) stage(r, [ds.reject], "reject");
    else if (ds.undo) stage(r, [ds.undo], null);
    else if (ds.all) stage(r, ok.map((c) => c.id), ds.all as Verdict);
    else if (ds.authorAccept !== undefined) stage(r, ok.filter((c) => c.author === ds.authorAccept).map((c) => c.id), "accept");
    else if (ds.authorReject !== undefined) stage(r, ok.filter((c) => c.author === ds.authorReject).map((c) => c.id), "reject");
    else {
      switch (ds.act) {
        case "save":
          return void save(body, r);
        case "ask":
          if (r.para) reviseInChat(`In "${r.path}", paragraph ${r.para}${r.change ? ` (change ${r.change})` : ""}: `);
          return;
        case "revise":
          return reviseInChat(`Read "${r.path}" and create a revised Word document as a new version. `);
        case "reveal":
          return void navigation.revealFile(r.path).catch((err) => showToast(failureText(err)));
        case "open":
          return void invoke("open_file", { root: r.root, projectId: currentProject()?.id ?? null, path: r.path }).catch((err) => showToast(failureText(err)));
      }
      return;
    }
    redraw(body, r);
  });
}

export async function openReview(path: string): Promise<void> {
  const p = currentProject();
  if (!p) throw new Error("No project is open.");
  const mine = ++counter;
  review = null;
  let closed = false;
  showDialog(html`<div class="preview-loading"><span class="spinner" aria-hidden="true"></span><p>Opening ${baseName(path)}…</p></div>`, {
    size: "full",
    className: "preview-dialog",
    label: baseName(path),
    onClose: () => (closed = true),
  });
  let preview: WordPreview;
  try {
    preview = readWordPreview(await invoke<unknown>("preview_docx", { root: p.root, path }));
  } catch (e) {
    if (mine !== counter) return;
    if (!closed) closeDialog();
    throw e;
  }
  if (closed || mine !== counter) return;
  const r: Review = { root: p.root, path, preview, mode: "markup", staged: new Map(), para: null, change: null, status: "", saving: false };
  review = r;
  const body = showDialog(html`<div class="review">${headMarkup(r)}<div class="review-body"><div class="review-doc" tabindex="0" aria-label="Document"></div>${changesMarkup(r)}</div></div>`, {
    size: "full",
    className: "preview-dialog review-dialog",
    label: `Review ${baseName(path)}`,
    onClose: () => {
      if (review === r) review = null;
    },
  });
  drawDocument(body, r);
  bind(body, r);
}

offer({ reviewDocument: (path: string) => openReview(path) });
