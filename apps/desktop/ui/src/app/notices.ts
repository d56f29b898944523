// The core's notices for a place of the interface, at the top of its
// container, each with Dismiss. The last ones shown are drawn again at once
// when the place is drawn again, then read afresh.
import { html } from "../lib/html";
import { noticeText, noticesFor, readNotices, type AppNotice, type NoticePlace } from "../lib/notices";
import { invoke } from "./core";

const shown = new Map<NoticePlace, AppNotice[]>();
const reads = new Map<NoticePlace, number>();

export function noticesMarkup(place: NoticePlace): string {
  return (shown.get(place) ?? [])
    .map(
      (n) =>
        html`<div class="app-notice warning" role="status" data-notice-place="${place}" data-kind="${n.kind}"><p>${noticeText(n)}</p><button type="button" class="button small" data-act="dismiss-notice">Dismiss</button></div>`.text,
    )
    .join("");
}

function bindDismiss(container: HTMLElement, place: NoticePlace): void {
  container.querySelectorAll<HTMLElement>(`.app-notice[data-notice-place="${place}"]:not([data-bound])`).forEach((el) => {
    el.dataset.bound = "";
    const button = el.querySelector<HTMLButtonElement>("[data-act=dismiss-notice]")!;
    button.addEventListener("click", () => {
      button.disabled = true;
      const kind = el.dataset.kind!;
      invoke("app_notices_seen", { kinds: [kind] }).then(
        () => {
          shown.set(place, (shown.get(place) ?? []).filter((n) => n.kind !== kind));
          el.remove();
        },
        () => (button.disabled = false),
      );
    });
  });
}

// `container` holds the place's notices at its top; a failed read shows
// nothing new, and an answer for a container no longer in the page is dropped.
export async function showAppNotices(container: HTMLElement, place: NoticePlace): Promise<void> {
  bindDismiss(container, place);
  const counter = (reads.get(place) ?? 0) + 1;
  reads.set(place, counter);
  let list: AppNotice[];
  try {
    list = noticesFor(place, readNotices(await invoke<unknown>("app_notices")));
  } catch {
    return;
  }
  if (reads.get(place) !== counter || !container.isConnected) return;
  shown.set(place, list);
  container.querySelectorAll(`.app-notice[data-notice-place="${place}"]`).forEach((el) => el.remove());
  const t = document.createElement("template");
  t.innerHTML = noticesMarkup(place);
  container.prepend(t.content);
  bindDismiss(container, place);
}
