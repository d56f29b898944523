// The Connections section of Settings: a frame that reads every card's
// status together and draws the cards in their order. Each card is a module
// of its own; a new one only takes its place in CARDS.
import { reportFailure } from "../../app/core";
import { html, type SafeHtml } from "../../lib/html";
import type { ConnectionCard, SectionContext } from "./card";
import { googleCard } from "./google_card";
import { notionCard } from "./notion_card";
import { webResearchConnection } from "./web_research_card";

// The cards in their order: Google, then Microsoft (when configured) and
// Notion (when ready or connected) as they come, then Web research.
export const CARDS: ConnectionCard<any>[] = [googleCard, notionCard, webResearchConnection];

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
  const p = put(html`<div class="connections"><div class="connections-notices"></div>${drawn.map((d) => (d.markup ? html`<div data-card-slot="${d.card.id}">${d.markup}</div>` : ""))}</div>`);
  if (!p) return;
  for (const d of drawn) {
    const el = p.querySelector<HTMLElement>(`[data-card-slot="${d.card.id}"]`);
    if (el) d.card.wire(el, d.status, ctx);
  }
}
