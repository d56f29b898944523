// Popup menus: one at a time, placed by an anchor or a point, driven by
// arrows, Home/End, Enter/Space, a letter, and closed by Escape, Tab, a press
// outside, a scroll or a resize. Choosing an item gives the focus back first.
import { html, raw } from "../lib/html";
import { icon, type IconName } from "../lib/icons";

export type MenuItem =
  | "separator"
  | { text: string; icon?: IconName; danger?: boolean; enabled?: boolean; checked?: boolean; run: () => void };

interface Open {
  el: HTMLElement;
  owner: Element | null;
  returnFocus: HTMLElement | null;
  cleanup: () => void;
}

let current: Open | null = null;

export function closeMenu(): void {
  const c = current;
  if (!c) return;
  current = null;
  c.cleanup();
  c.el.remove();
  c.owner?.setAttribute("aria-expanded", "false");
}

export function menuOpen(): boolean {
  return current !== null;
}

export function openMenu(
  items: MenuItem[],
  where: { anchor: HTMLElement; align?: "left" | "right" } | { x: number; y: number },
  opts: { label?: string; focus?: "first" | "last" | "none"; role?: "menu" | "listbox" } = {},
): HTMLElement {
  closeMenu();
  const role = opts.role ?? "menu";
  const itemRole = role === "menu" ? "menuitem" : "option";
  const el = document.createElement("div");
  el.className = "popup";
  el.setAttribute("role", role);
  if (opts.label) el.setAttribute("aria-label", opts.label);
  const runs: (() => void)[] = [];
  el.innerHTML = items
    .map((item) => {
      if (item === "separator") return html`<div class="popup-sep" role="separator"></div>`.text;
      runs.push(item.run);
      const enabled = item.enabled !== false;
      return html`<button type="button" class="popup-item${item.danger ? " danger" : ""}" role="${itemRole}" tabindex="-1"
        data-i="${runs.length - 1}" ${enabled ? "" : raw("disabled aria-disabled=\"true\"")}
        ${item.checked === undefined ? "" : raw(`aria-selected="${item.checked}"`)}>
        ${item.icon ? raw(icon(item.icon)) : ""}<span>${item.text}</span>${item.checked ? raw(icon("check")) : ""}</button>`.text;
    })
    .join("");
  const anchor = "anchor" in where ? where.anchor : null;
  const host = (anchor?.closest("dialog[open]") ?? document.querySelector("dialog#stackedModal[open]") ?? document.querySelector("dialog#modal[open]") ?? document.body) as HTMLElement;
  host.appendChild(el);
  place(el, where);
  const returnFocus = document.activeElement as HTMLElement | null;
  const enabledItems = () => Array.from(el.querySelectorAll<HTMLButtonElement>(".popup-item:not([disabled])"));
  const focusAt = (i: number) => {
    const list = enabledItems();
    if (!list.length) return;
    list[((i % list.length) + list.length) % list.length].focus();
  };
  const choose = (button: HTMLButtonElement) => {
    const run = runs[Number(button.dataset.i)];
    closeMenu();
    returnFocus?.focus();
    run();
  };
  el.addEventListener("click", (e) => {
    const b = (e.target as Element).closest<HTMLButtonElement>(".popup-item");
    if (b && !b.disabled) choose(b);
  });
  el.addEventListener("keydown", (e) => {
    const list = enabledItems();
    const at = list.indexOf(document.activeElement as HTMLButtonElement);
    if (e.key === "ArrowDown") focusAt(at + 1);
    else if (e.key === "ArrowUp") focusAt(at < 0 ? -1 : at - 1);
    else if (e.key === "Home" || e.key === "PageUp") focusAt(0);
    else if (e.key === "End" || e.key === "PageDown") focusAt(-1);
    else if (e.key === "Enter" || e.key === " ") {
      if (at >= 0) choose(list[at]);
    } else if (e.key === "Escape") {
      closeMenu();
      returnFocus?.focus();
    } else if (e.key === "Tab") closeMenu();
    else if (e.key.length === 1 && /\S/.test(e.key)) {
      const k = e.key.toLowerCase();
      for (let n = 1; n <= list.length; n++) {
        const b = list[(at + n) % list.length];
        if ((b.textContent ?? "").trim().toLowerCase().startsWith(k)) {
          b.focus();
          break;
        }
      }
    } else return;
    e.preventDefault();
    e.stopPropagation();
  });
  const outside = (e: Event) => {
    const t = e.target as Node;
    if (!el.contains(t) && !(anchor && anchor.contains(t))) closeMenu();
  };
  const scrolled = (e: Event) => {
    if (!el.contains(e.target as Node)) closeMenu();
  };
  document.addEventListener("pointerdown", outside, true);
  document.addEventListener("scroll", scrolled, true);
  window.addEventListener("resize", closeMenu);
  window.addEventListener("blur", closeMenu);
  anchor?.setAttribute("aria-expanded", "true");
  current = {
    el,
    owner: anchor,
    returnFocus,
    cleanup: () => {
      document.removeEventListener("pointerdown", outside, true);
      document.removeEventListener("scroll", scrolled, true);
      window.removeEventListener("resize", closeMenu);
      window.removeEventListener("blur", closeMenu);
    },
  };
  const focus = opts.focus ?? "first";
  if (focus === "first") focusAt(0);
  else if (focus === "last") focusAt(-1);
  return el;
}

function place(el: HTMLElement, where: { anchor: HTMLElement; align?: "left" | "right" } | { x: number; y: number }): void {
  el.style.position = "fixed";
  const w = el.offsetWidth;
  const h = el.offsetHeight;
  const vw = window.innerWidth;
  const vh = window.innerHeight;
  if ("anchor" in where) {
    const r = where.anchor.getBoundingClientRect();
    el.style.minWidth = `${r.width}px`;
    const width = Math.max(w, r.width);
    let left = where.align === "right" ? r.right - width : r.left;
    left = Math.min(Math.max(8, left), vw - width - 8);
    let top = r.bottom + 4;
    if (top + h > vh - 8) top = Math.max(8, r.top - h - 4);
    el.style.left = `${left}px`;
    el.style.top = `${top}px`;
  } else {
    let left = where.x + 1;
    let top = where.y + 1;
    if (left + w > vw - 8) left = Math.max(8, where.x - w - 1);
    if (top + h > vh - 8) top = Math.max(8, where.y - h - 1);
    el.style.left = `${left}px`;
    el.style.top = `${top}px`;
  }
}
