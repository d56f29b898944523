// About & updates: the update row that follows the update's state, and the
// switch for automatic updates.
import { app } from "../app/app";
import { keptReleaseNotes, showReleaseNotesDialog, type UpdateMachine, updates } from "../app/updates";
import { html, type SafeHtml } from "../lib/html";
import { updateRowView } from "../lib/updates";

export const AUTO_UPDATE_TEXT =
  "New versions download in the background and install when you choose Restart to update. When this is off, Quenmoor only tells you a new version is available and downloads it when you click.";

export function whatsNewMarkup(version: unknown): SafeHtml {
  const n = keptReleaseNotes();
  return n && n.version === version ? html`<button type="button" class="button small" data-act="whats-new">What’s new</button>` : html``;
}

export function updatesMarkup(): SafeHtml {
  // The row's own title ("Updates" while idle) heads the group, so the
  // group has no legend of its own.
  return html`<section class="group"><section class="row update-row" data-update-row><div><h4 data-update-title></h4><p data-update-detail></p></div>
      <button type="button" class="button" data-act="update-action"></button></section>
    <section class="row" data-auto-update><div><h4 id="autoUpdateLabel">Install updates automatically</h4><p>${AUTO_UPDATE_TEXT}</p></div>
      <input type="checkbox" class="switch" role="switch" aria-labelledby="autoUpdateLabel" id="autoUpdateSwitch" /></section></section>`;
}

// Wires what updatesMarkup drew; `stored` is the setting as read. The row
// follows the update's state until `signal` ends (the section drawn again or
// Settings closed).
export function bindUpdates(p: HTMLElement, stored: string | null, m: UpdateMachine = updates, signal?: AbortSignal): void {
  p.querySelector<HTMLButtonElement>('[data-act="whats-new"]')?.addEventListener("click", () => {
    const n = keptReleaseNotes();
    if (n) showReleaseNotesDialog(n);
  });
  const row = p.querySelector<HTMLElement>("[data-update-row]");
  if (row) {
    const title = row.querySelector<HTMLElement>("[data-update-title]")!;
    const detail = row.querySelector<HTMLElement>("[data-update-detail]")!;
    const button = row.querySelector<HTMLButtonElement>('[data-act="update-action"]')!;
    const auto = p.querySelector<HTMLElement>("[data-auto-update]");
    const draw = () => {
      if (!row.isConnected) return stop();
      const v = updateRowView(m.state);
      title.textContent = v.title;
      detail.textContent = v.detail;
      button.textContent = v.button;
      // A build without a release feed has no action and nothing to install.
      button.hidden = v.button === "";
      if (auto) auto.hidden = m.state.kind === "unavailable";
      button.classList.toggle("busy", v.busy);
      button.setAttribute("aria-busy", String(v.busy));
    };
    const stop = m.onChange(draw);
    signal?.addEventListener("abort", stop, { once: true });
    draw();
    button.addEventListener("click", () => void m.act());
  }
  const sw = p.querySelector<HTMLInputElement>("#autoUpdateSwitch");
  if (!sw) return;
  sw.checked = stored !== "off";
  sw.addEventListener("change", async () => {
    const on = sw.checked;
    try {
      await app.state.write("settings.auto_update", () => (on ? "on" : "off"), (back) => (sw.checked = back !== "off"));
    } catch {
      return;
    }
    if (on) void m.autoUpdateTurnedOn();
  });
}
