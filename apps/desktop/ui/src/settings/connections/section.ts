// The Connections section of Settings: a frame that reads every card's
// status together and draws the cards in their order. Each card is a module
// of its own; a new one only takes its place in CARDS.
import { currentBlock } from "../../app/account";
import { reportFailure } from "../../app/core";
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

// Draws the section into what `put` gives; a failed status shows the toast
// and leaves the section empty.
export async function renderConnections(put: (markup: SafeHtml) => HTMLElement | null, ctx: SectionContext): Promise<void> {
  let statuses: unknown[];
  try {
    statuses = await Promise.all(CARDS.map((c) => c.read()));
  } catch (e) {
    put(html``);
    reportFailure(e);
    return;
  }
  const drawn = CARDS.map((c, i) => ({ card: c, status: statuses[i], markup: c.markup(statuses[i]) }));
  // App notices for this place go first, in the notices slot.
  const removed = currentBlock() === "removed";
  const p = put(html`<div class="connections"><div class="connections-notices">${raw(noticesMarkup("connections"))}</div>${removed ? html`<p class="warning" data-removed-warning>${REMOVED_WARNING}</p>` : ""}${drawn.map((d) => (d.markup ? html`<div data-card-slot="${d.card.id}">${d.markup}</div>` : ""))}</div>`);
  if (!p) return;
  void showAppNotices(p.querySelector<HTMLElement>(".connections-notices")!, "connections");
  for (const d of drawn) {
    const el = p.querySelector<HTMLElement>(`[data-card-slot="${d.card.id}"]`);
    if (!el) continue;
    d.card.wire(el, d.status, ctx);
    if (removed && ACCOUNT_CARDS.has(d.card.id)) {
      for (const c of el.querySelectorAll<HTMLButtonElement | HTMLInputElement>("button, input")) {
        if (c.dataset.act !== "disconnect") c.disabled = true;
      }
    }
  }
}
