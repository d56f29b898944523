// The error toast: one text at a time, gone 8 seconds after the last one.
import { failureText } from "../lib/text";

let timer: ReturnType<typeof setTimeout> | null = null;

export function toastElement(): HTMLElement {
  let el = document.getElementById("errorToast");
  if (!el) {
    el = document.createElement("div");
    el.id = "errorToast";
    el.className = "toast";
    el.setAttribute("role", "alert");
    el.setAttribute("aria-live", "assertive");
    el.hidden = true;
    document.body.appendChild(el);
  }
  return el;
}

export function showToast(text: string): void {
  const el = toastElement();
  el.textContent = text;
  el.hidden = false;
  if (timer !== null) clearTimeout(timer);
  timer = setTimeout(() => {
    el.hidden = true;
    timer = null;
  }, 8000);
}

export function reportFailure(e: unknown): void {
  showToast(`Something went wrong: ${failureText(e)}`);
}

// Runs a user action; its failure goes to the toast.
export function act(work: () => unknown | Promise<unknown>): Promise<void> {
  return (async () => {
    try {
      await work();
    } catch (e) {
      reportFailure(e);
    }
  })();
}
