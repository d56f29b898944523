// The dashboard dialog: the page joined by the core, served under a token
// of its own and shown in a frame that may run its scripts and nothing
// else, at the window's size or a phone's or tablet's; its refresh area;
// its layout check, run when none is stored for this very page. The token is released
// whenever the dialog goes: closed, replaced, failed or before the next.
import { currentProject } from "../app/app";
import { invoke } from "../app/core";
import { dashboardFolder } from "../lib/files";
import { html, raw } from "../lib/html";
import { icon } from "../lib/icons";
import { dataAsOfText, layoutWords, PREVIEW_SIZES, readLayoutResult, type LayoutResult } from "../lib/dashboard_text";
import { failureText } from "../lib/text";
import { forgetRefreshArea, showRefreshArea } from "./dashboard_refresh";
import { closeDialog, showDialog } from "../ui/dialog";
import { putInComposer } from "../ui/shell";
import { showToast } from "../ui/toast";

interface DashboardPreview {
  token: string;
  url: string;
  title: string;
  dataAsOf: string | null;
  layout: unknown;
}

const PREVIEW_PREFIX = "qmdash://localhost/";

function readPreview(v: unknown): DashboardPreview {
  const r = (v && typeof v === "object" ? v : {}) as Record<string, unknown>;
  if (typeof r.token !== "string" || typeof r.url !== "string" || !r.url.startsWith(PREVIEW_PREFIX) || r.url !== PREVIEW_PREFIX + r.token) {
    throw new Error("The dashboard's preview came back in a form Quenmoor can't read.");
  }
  return {
    token: r.token,
    url: r.url,
    title: typeof r.title === "string" && r.title.trim() ? r.title : "",
    dataAsOf: typeof r.data_as_of === "string" ? r.data_as_of : null,
    layout: r.layout ?? null,
  };
}

// The one token the page holds.
let heldToken: string | null = null;
let previewCounter = 0;

export function releaseDashboard(): void {
  forgetRefreshArea();
  const token = heldToken;
  heldToken = null;
  if (token) invoke("release_dashboard_preview", { token }).catch(() => {});
}

function layoutMarkup(result: LayoutResult) {
  const words = layoutWords(result);
  const tone = result.publishable ? "ok" : result.checked && result.blocking.length ? "error" : "note";
  return html`<p class="dashboard-layout-headline ${tone}">${words.headline}</p>${
    words.lines.length ? html`<ul class="dashboard-layout-lines">${words.lines.map((l) => html`<li>${l}</li>`)}</ul>` : ""
  }${words.warningsLabel ? html`<details class="dashboard-layout-warnings"><summary>${words.warningsLabel}</summary><ul>${words.warnings.map((l) => html`<li>${l}</li>`)}</ul></details>` : ""}`;
}

function showLayout(body: HTMLElement, result: LayoutResult): void {
  const area = body.querySelector<HTMLElement>(".dashboard-layout");
  if (area) area.innerHTML = layoutMarkup(result).text;
}

function chooseSize(body: HTMLElement, key: string): void {
  const size = PREVIEW_SIZES.find((s) => s.key === key) ?? PREVIEW_SIZES[2];
  for (const b of body.querySelectorAll<HTMLButtonElement>("[data-size]")) b.setAttribute("aria-pressed", String(b.dataset.size === size.key));
  const frame = body.querySelector<HTMLIFrameElement>(".dashboard-frame");
  const stage = body.querySelector<HTMLElement>(".dashboard-stage");
  if (!frame || !stage) return;
  stage.classList.toggle("sized", size.width > 0);
  frame.style.width = size.width ? `${size.width}px` : "";
  frame.style.height = size.height ? `${size.height}px` : "";
}

export async function showDashboard(path: string): Promise<void> {
  const p = currentProject();
  if (!p) throw new Error("No project is open.");
  const folder = dashboardFolder(path) ?? path;
  const counter = ++previewCounter;
  releaseDashboard();
  let closed = false;
  showDialog(html`<div class="preview-loading"><span class="spinner" aria-hidden="true"></span><p>Opening ${folder}…</p></div>`, {
    size: "full",
    className: "preview-dialog dashboard-dialog",
    label: folder,
    onClose: () => (closed = true),
  });
  let preview: DashboardPreview;
  try {
    preview = readPreview(await invoke<unknown>("preview_dashboard", { root: p.root, path }));
  } catch (e) {
    if (counter !== previewCounter) return;
    if (!closed) closeDialog();
    showToast(failureText(e));
    return;
  }
  if (closed || counter !== previewCounter) {
    invoke("release_dashboard_preview", { token: preview.token }).catch(() => {});
    return;
  }
  heldToken = preview.token;
  const title = preview.title || folder;
  const sizes = PREVIEW_SIZES.map((s) => html`<button type="button" class="button small" data-size="${s.key}" aria-pressed="false">${s.label}</button>`);
  const body = showDialog(
    html`<div class="preview-head"><div class="file-info"><h2 class="file-name">${title}</h2><div class="file-path">${folder}${dataAsOfText(preview.dataAsOf)}</div></div>
      <div class="file-actions"><div class="segmented" role="group" aria-label="Preview size">${sizes}</div>
        <button type="button" class="button small" data-act="revise">Revise in chat</button>
        <button type="button" class="button small" data-act="reveal">${raw(icon("folder"))}Show in folder</button></div></div>
      <div class="dashboard-refresh"></div>
      <div class="dashboard-layout" role="status" aria-live="polite"></div>
      <div class="dashboard-stage"><iframe class="preview-frame dashboard-frame" title="Dashboard preview for ${title}" sandbox="allow-scripts" referrerpolicy="no-referrer" src="${preview.url}"></iframe></div>`,
    { size: "full", className: "preview-dialog dashboard-dialog", onClose: releaseDashboard },
  );
  chooseSize(body, "desktop");
  for (const b of body.querySelectorAll<HTMLButtonElement>("[data-size]")) b.addEventListener("click", () => chooseSize(body, b.dataset.size ?? "desktop"));
  body.querySelector('[data-act="revise"]')!.addEventListener("click", () => {
    releaseDashboard();
    closeDialog();
    putInComposer(`Update the dashboard in "${folder}" with these changes: `);
  });
  body.querySelector('[data-act="reveal"]')!.addEventListener("click", () => {
    invoke("reveal_file", { root: p.root, projectId: p.id, path }).catch((e) => showToast(failureText(e)));
  });
  const refreshArea = body.querySelector<HTMLElement>(".dashboard-refresh");
  if (refreshArea) void showRefreshArea(refreshArea, p.root, path, preview.dataAsOf, () => void showDashboard(path));
  if (preview.layout !== null) {
    showLayout(body, readLayoutResult(preview.layout));
    return;
  }
  const area = body.querySelector<HTMLElement>(".dashboard-layout");
  if (area) area.innerHTML = html`<p class="dashboard-layout-headline note"><span class="spinner small" aria-hidden="true"></span>Checking the layout at phone, tablet and desktop widths…</p>`.text;
  let result: LayoutResult;
  try {
    result = readLayoutResult(await invoke<unknown>("check_dashboard", { root: p.root, path }));
  } catch (e) {
    result = { checked: false, publishable: false, message: failureText(e), blocking: [], warnings: [] };
  }
  if (heldToken !== preview.token || !body.isConnected) return;
  showLayout(body, result);
}
