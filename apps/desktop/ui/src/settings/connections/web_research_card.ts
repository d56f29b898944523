// The Web research card of Settings › Connections: the user's switch for
// sending search terms and page addresses to Firecrawl. It shows the change
// at once and stores "on" or "off" through the key's state queue; a write
// the store refuses puts the switch and the status back to what is stored.
import { app } from "../../app/app";
import { html, raw } from "../../lib/html";
import type { ConnectionCard } from "./card";

export const WEB_RESEARCH_KEY = "settings.web_research";

// What the card needs of the page's state: the per-key write queue.
export interface SettingWriter {
  write(key: string, compute: () => string, restore?: (stored: string | null | undefined) => void): Promise<void>;
}

// The demonstration sends nothing off the computer and has no search
// service behind it, so there the switch stays off and says why.
export const WEB_RESEARCH_DEMO_NOTE =
  "Not in the demonstration: nothing leaves this computer, so its chats never search the web or read web pages, and the switch stays off.";

export function webResearchCard(stored: string | null, state: SettingWriter, demo = app.demo): HTMLElement {
  const card = document.createElement("section");
  card.className = "group connection-card";
  card.dataset.card = "web-research";
  const on = !demo && stored === "on";
  card.innerHTML = html`<div class="card-head"><h4 id="webResearchTitle">Web research — Firecrawl</h4><span class="card-status${on ? " on" : ""}" data-web-research-status>${on ? "On" : "Off"}</span></div>
    <p>Quenmoor can search the web and read public web pages for your chats. Your search queries and the address of each page it reads go to Firecrawl, a web search service in the United States, through Quenmoor’s servers. Numbers shaped like TFNs, ABNs, card or account numbers are masked first in search queries, and in a page address after its “?”.</p>
    <label class="row"><span id="webResearchLabel">Web research</span><input type="checkbox" class="switch" role="switch" id="webResearchSwitch" aria-labelledby="webResearchLabel" aria-describedby="webResearchNote" ${on ? raw("checked") : ""} ${demo ? raw("disabled") : ""} /></label>
    <p class="note" id="webResearchNote">${demo ? WEB_RESEARCH_DEMO_NOTE : "Off until you turn it on. Applies from the next reply, and turning it off also stops a search already under way."}</p>`.text;
  const sw = card.querySelector<HTMLInputElement>("#webResearchSwitch")!;
  const status = card.querySelector<HTMLElement>("[data-web-research-status]")!;
  const show = (isOn: boolean) => {
    sw.checked = isOn;
    status.textContent = isOn ? "On" : "Off";
    status.classList.toggle("on", isOn);
  };
  sw.addEventListener("change", () => {
    show(sw.checked);
    void state.write(WEB_RESEARCH_KEY, () => (sw.checked ? "on" : "off"), (back) => show(back === "on")).catch(() => {});
  });
  return card;
}

// The card in the Connections section's order: its status is the stored
// switch, drawn into the slot the section gives it.
export const webResearchConnection: ConnectionCard<string | null> = {
  id: "web-research",
  name: "the web research setting",
  read: () => app.state.read(WEB_RESEARCH_KEY),
  markup: () => html``,
  wire: (slot, stored) => {
    slot.replaceChildren(webResearchCard(stored, app.state));
  },
};
