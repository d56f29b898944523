// The two modal dialogs: #modal and, over it, #stackedModal. Each keeps the
// focus inside while it is open and gives it back when it closes; the toast
// moves into the topmost open one so that it shows above it.
//
// The two dialog elements outlive every dialog shown in them, so each showing
// gets a body element of its own and a signal that ends with it: whatever a
// dialog binds to its body, or to anything that outlives it with the signal,
// goes when the dialog is closed or replaced, and never answers a later
// dialog's clicks.
import { html, raw, type SafeHtml } from "../lib/html";
import { icon } from "../lib/icons";
import { reportFailure, toastElement } from "./toast";

export type DialogSize = "sm" | "md" | "lg" | "full";

interface DialogState {
  el: HTMLDialogElement;
  body: HTMLElement;
  returnFocus: HTMLElement | null;
  // How to find the opener again when a redraw replaced it meanwhile.
  returnKey: OpenerKey | null;
  onClose: (() => void) | null;
  // Ends the listeners of the dialog shown now.
  showing: AbortController | null;
}

// An element by its id, or by its own data-* attributes inside the nearest
// ancestor with an id: what a view keeps the same when it draws itself again.
interface OpenerKey {
  scope: string;
  selector: string | null;
}

export function openerKey(el: HTMLElement): OpenerKey | null {
  if (el === document.body || !el.isConnected) return null;
  if (el.id) return { scope: el.id, selector: null };
  const scope = el.parentElement?.closest<HTMLElement>("[id]");
  const data = Array.from(el.attributes).filter((a) => a.name.startsWith("data-") && a.name !== "data-tip");
  if (!scope || !data.length) return null;
  const selector = el.localName + data.map((a) => `[${a.name}="${CSS.escape(a.value)}"]`).join("");
  return { scope: scope.id, selector };
}

export function findOpener(key: OpenerKey): HTMLElement | null {
  const scope = document.getElementById(key.scope);
  if (!scope || !key.selector) return scope;
  return scope.querySelector<HTMLElement>(key.selector);
}

// The control that asks for a dialog and is disabled while it loads (the
// focus leaves a disabled control): the next dialog to open gives the focus
// back to it.
let pendingOpener: HTMLElement | null = null;
export function noteOpener(el: HTMLElement | null): void {
  pendingOpener = el;
}

const states = new Map<string, DialogState>();
const signals = new WeakMap<HTMLElement, AbortSignal>();
let releaseHook: (() => void) | null = null;

export function setReleaseHook(fn: () => void): void {
  releaseHook = fn;
}

// Told after any dialog closed, until `signal` ends: what was under it may
// have changed meanwhile.
const closedWatchers = new Set<() => void>();

export function onDialogClosed(fn: () => void, signal: AbortSignal): void {
  if (signal.aborted) return;
  const watcher = () => fn();
  closedWatchers.add(watcher);
  signal.addEventListener("abort", () => closedWatchers.delete(watcher), { once: true });
}

export function dialogMarkup(): SafeHtml {
  const one = (id: string, bodyId: string) => html`
    <dialog id="${id}" class="modal" aria-modal="true">
      <button type="button" class="modal-close icon-button" aria-label="Close" data-tip="Close">${raw(icon("close"))}</button>
      <div class="modal-body" id="${bodyId}"></div>
    </dialog>`;
  return html`${one("modal", "modalBody")}${one("stackedModal", "stackedModalBody")}`;
}

function state(id: "modal" | "stackedModal"): DialogState {
  let s = states.get(id);
  // A shell drawn afresh (as each page test does) has dialogs of its own.
  if (!s || !s.el.isConnected) {
    const el = document.getElementById(id) as HTMLDialogElement;
    const body = el.querySelector(".modal-body") as HTMLElement;
    s = { el, body, returnFocus: null, returnKey: null, onClose: null, showing: null };
    states.set(id, s);
    el.querySelector(".modal-close")!.addEventListener("click", () => closeDialog(id === "stackedModal" ? el : null));
    el.addEventListener("cancel", (e) => {
      e.preventDefault();
      closeDialog(id === "stackedModal" ? el : null);
    });
  }
  return s;
}

export function isOpen(id: "modal" | "stackedModal" = "modal"): boolean {
  const el = document.getElementById(id) as HTMLDialogElement | null;
  return !!el?.open;
}

// Ends the showing in `s` and puts an empty body of its own in place of its body.
function freshBody(s: DialogState): HTMLElement {
  s.showing?.abort();
  s.showing = null;
  const body = s.body.cloneNode(false) as HTMLElement;
  s.body.replaceWith(body);
  s.body = body;
  return body;
}

// The signal that ends when the dialog whose body is `body` is closed or
// replaced (already ended for a body no longer shown): for listeners a
// dialog adds to the page, the window or a view that outlives it.
export function dialogSignal(body: HTMLElement): AbortSignal {
  return signals.get(body) ?? AbortSignal.abort();
}

function placeToast(): void {
  const toast = toastElement();
  const top = isOpen("stackedModal") ? "stackedModal" : isOpen("modal") ? "modal" : null;
  const host = top ? document.getElementById(top)! : document.body;
  if (toast.parentElement !== host) host.appendChild(toast);
}

export interface DialogOptions {
  size?: DialogSize;
  className?: string;
  stacked?: boolean;
  label?: string;
  onClose?: () => void;
}

// Shows markup in a dialog; answers its body element.
export function showDialog(markup: SafeHtml, opts: DialogOptions = {}): HTMLElement {
  const stacked = !!opts.stacked && isOpen("modal");
  const id = stacked ? "stackedModal" : "modal";
  if (!stacked && isOpen("stackedModal")) closeOne("stackedModal");
  const s = state(id);
  const wasOpen = s.el.open;
  if (!wasOpen) {
    const opener = pendingOpener ?? (document.activeElement as HTMLElement | null);
    pendingOpener = null;
    s.returnFocus = opener;
    s.returnKey = opener ? openerKey(opener) : null;
  }
  s.onClose?.();
  s.onClose = opts.onClose ?? null;
  s.el.className = `modal size-${opts.size ?? "md"}${opts.className ? " " + opts.className : ""}`;
  s.el.classList.remove("closing");
  const body = freshBody(s);
  s.showing = new AbortController();
  signals.set(body, s.showing.signal);
  body.innerHTML = markup.text;
  const heading = s.body.querySelector("h2, h1");
  if (heading) {
    heading.id = heading.id || `${id}Title`;
    s.el.setAttribute("aria-labelledby", heading.id);
  } else if (opts.label) s.el.setAttribute("aria-label", opts.label);
  if (!wasOpen) s.el.showModal();
  placeToast();
  const first = s.body.querySelector<HTMLElement>("[autofocus], input:not([disabled]), textarea:not([disabled]), select, button:not([disabled])");
  (first ?? s.body).focus?.();
  return s.body;
}

function closeOne(id: "modal" | "stackedModal"): void {
  const s = state(id);
  if (!s.el.open) return;
  const onClose = s.onClose;
  s.onClose = null;
  s.el.close();
  freshBody(s);
  onClose?.();
  placeToast();
  const key = s.returnKey;
  let back = s.returnFocus;
  s.returnFocus = null;
  s.returnKey = null;
  if ((!back || !back.isConnected) && key) back = findOpener(key);
  if (back && back.isConnected) back.focus();
  for (const fn of [...closedWatchers]) fn();
}

// Closing from inside the stacked dialog closes only it; any other close
// closes both. A close from an element whose dialog has gone meanwhile (its
// answer came after the dialog was closed or replaced) closes nothing.
export function closeDialog(from: Element | null = null): void {
  if (from && !from.isConnected) return;
  const stacked = document.getElementById("stackedModal");
  if (from && stacked?.contains(from)) {
    closeOne("stackedModal");
    return;
  }
  closeOne("stackedModal");
  if (isOpen("modal")) releaseHook?.();
  closeOne("modal");
}

// A confirmation: resolves true for the confirming button. With `run`, the
// button reads `busy` while it runs and the dialog closes only once it
// succeeded; a failure is shown and the button offered again.
export function confirmDialog(opts: {
  title: string;
  body: SafeHtml;
  confirm: string;
  cancel?: string;
  danger?: boolean;
  stacked?: boolean;
  busy?: string;
  run?: () => Promise<unknown>;
}): Promise<boolean> {
  return new Promise((resolve) => {
    let answered = false;
    const body = showDialog(
      html`<h2>${opts.title}</h2>
        <div class="dialog-text">${opts.body}</div>
        <div class="dialog-actions">
          ${opts.cancel === "" ? "" : html`<button type="button" class="button" data-act="cancel">${opts.cancel ?? "Cancel"}</button>`}
          <button type="button" class="button ${opts.danger ? "danger" : "primary"}" data-act="ok">${opts.confirm}</button>
        </div>`,
      {
        size: "sm",
        stacked: opts.stacked,
        onClose: () => {
          if (!answered) resolve(false);
        },
      },
    );
    const ok = body.querySelector<HTMLButtonElement>('[data-act="ok"]')!;
    ok.addEventListener("click", async () => {
      if (opts.run) {
        ok.disabled = true;
        ok.textContent = opts.busy ?? opts.confirm;
        try {
          await opts.run();
        } catch (e) {
          ok.disabled = false;
          ok.textContent = opts.confirm;
          reportFailure(e);
          return;
        }
      }
      answered = true;
      resolve(true);
      closeDialog(ok);
    });
    body.querySelector('[data-act="cancel"]')?.addEventListener("click", (e) => closeDialog(e.currentTarget as Element));
    (body.querySelector('[data-act="ok"]') as HTMLElement).focus();
  });
}
