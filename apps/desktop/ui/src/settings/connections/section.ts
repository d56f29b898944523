// The Connections section of Settings: a frame that reads every card's
// status together and draws the cards in their order. Each card is a module
// of its own; a new one only takes its place in CARDS.
import { currentBlock } from "../../app/account";
import { failureText } from "../../lib/text";
import { noticesMarkup, showAppNotices } from "../../app/notices";
import { html, raw, type SafeHtml } from "../../lib/html";
import type { ConnectionCard, SectionContext } from "./card";
import { googleCard } from "./google_card";
import { microsoftCard } from "./microsoft_card";
import { notionCard } from "./notion_card";
import { webResearchConnection } from "./web_research_card";

// The warning of a user removed from the organisation; its title until the
// organisation's name is known to the page.
export const REMOVED_WARNING =
  "You've been removed from your organisation. Connections are read-only, though you can still disconnect an account.";

// The cards whose controls a removed user may not use (all but Disconnect…).
const ACCOUNT_CARDS = new Set(["google", "microsoft", "notion"]);

// The cards in their order: Google, then Microsoft (when configured) and
// Notion (when ready or connected) as they come, then Web research.
export const CARDS: ConnectionCard<any>[] = [googleCard, microsoftCard, notionCard, webResearchConnection];

// Draws the section into what `put` gives. Each card's status is read on
// its own: a card whose status fails says so in its place, with a retry,
// and the other cards are drawn all the same.
export async function renderConnections(put: (markup: SafeHtml) => HTMLElement | null, ctx: SectionContext): Promise<void> {
  const settled = await Promise.allSettled(CARDS.map((c) => c.read()));
  const drawn = CARDS.map((c, i) => {
    const r = settled[i];
    if (r.status === "fulfilled") return { card: c, status: r.value as unknown, markup: c.markup(r.value), failed: false };
    return { card: c, status: null as unknown, markup: failedCardMarkup(c, r.reason), failed: true };
  });
  // App notices for this place go first, in the notices slot.
  const removed = currentBlock() === "removed";
  const p = put(html`<div class="connections"><div class="connections-notices">${raw(noticesMarkup("connections"))}</div>${removed ? html`<p class="warning" data-removed-warning>${REMOVED_WARNING}</p>` : ""}${drawn.map((d) => (d.markup ? html`<div data-card-slot="${d.card.id}">${d.markup}</div>` : ""))}</div>`);
  if (!p) return;
  void showAppNotices(p.querySelector<HTMLElement>(".connections-notices")!, "connections");
  for (const d of drawn) {
    const el = p.querySelector<HTMLElement>(`[data-card-slot="${d.card.id}"]`);
    if (!el) continue;
    if (d.failed) {
      el.querySelector('[data-act="retry-card"]')?.addEventListener("click", () => void ctx.redraw());
      continue;
    }
    d.card.wire(el, d.status, ctx);
    if (removed && ACCOUNT_CARDS.has(d.card.id)) {
      for (const c of el.querySelectorAll<HTMLButtonElement | HTMLInputElement>("button, input")) {
        if (c.dataset.act !== "disconnect") c.disabled = true;
      }
    }
  }
}

function failedCardMarkup(c: ConnectionCard<unknown>, reason: unknown): SafeHtml {
  return html`<section class="group connection-card failed" data-card-failed="${c.id}"><p class="alert">Quenmoor couldn’t read ${c.name}: ${failureText(reason)}</p>
    <div><button type="button" class="button" data-act="retry-card">Try again</button></div></section>`;
}
