// Tab order that wraps. The window has no address bar or other browser
// controls to move to, so Tab from the page's last control would stop on
// the page itself: a stop that shows nowhere and does nothing, before the
// next Tab reaches the first control again. Here Tab from the last control
// goes to the first, Shift+Tab from the first to the last; inside an open
// dialog, among the dialog's own controls.

const CANDIDATES =
  'a[href], button, input:not([type="hidden"]), select, textarea, iframe, summary, [tabindex], [contenteditable="true"]';

// The controls of `scope` that Tab stops at, in order (none of them has a
// positive tabindex in this page).
export function tabStops(scope: ParentNode): HTMLElement[] {
  return Array.from(scope.querySelectorAll<HTMLElement>(CANDIDATES)).filter((el) => {
    if (el.tabIndex < 0 || (el as HTMLButtonElement).disabled) return false;
    if (el.closest("[hidden], [inert]")) return false;
    // A radio group is one stop: its checked radio, or its first.
    if (el instanceof HTMLInputElement && el.type === "radio" && el.name) {
      const group = Array.from(el.form?.querySelectorAll<HTMLInputElement>(`input[type="radio"][name="${CSS.escape(el.name)}"]`) ?? document.getElementsByName(el.name)) as HTMLInputElement[];
      const stop = group.find((r) => r.checked) ?? group[0];
      if (stop !== el) return false;
    }
    return el.checkVisibility ? el.checkVisibility({ visibilityProperty: true } as never) : el.getClientRects().length > 0;
  });
}

function scope(): HTMLElement {
  for (const id of ["stackedModal", "modal"]) {
    const d = document.getElementById(id) as HTMLDialogElement | null;
    if (d?.open) return d;
  }
  return document.body;
}

export function bindFocusWrap(signal?: AbortSignal): void {
  document.addEventListener(
    "keydown",
    (e) => {
      if (e.key !== "Tab" || e.defaultPrevented || e.altKey || e.ctrlKey || e.metaKey) return;
      const stops = tabStops(scope());
      if (!stops.length) return;
      const at = document.activeElement;
      const to = e.shiftKey ? (at === stops[0] ? stops[stops.length - 1] : null) : at === stops[stops.length - 1] ? stops[0] : null;
      if (!to) return;
      e.preventDefault();
      to.focus();
    },
    { signal },
  );
}
