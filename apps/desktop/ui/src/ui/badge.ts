// A project's badge: its uploaded image, its preset icon, or its initials on
// its colour.
import { html, raw, type SafeHtml } from "../lib/html";
import { presetIcon } from "../lib/icons";
import { BADGE_COLOURS, badgeTone, initials } from "../lib/text";

export function badge(p: { id: string; title: string; icon: { kind: string; name?: string } | null; color: string | null; iconImage?: string | null }, size = ""): SafeHtml {
  const colour = p.color && (BADGE_COLOURS as readonly string[]).includes(p.color) ? `c-${p.color}` : `tone-${badgeTone(p.id)}`;
  if (p.icon?.kind === "image" && p.iconImage) return html`<span class="badge ${size}" aria-hidden="true"><img src="${p.iconImage}" alt="" /></span>`;
  const preset = p.icon?.kind === "preset" && p.icon.name ? presetIcon(p.icon.name) : null;
  return html`<span class="badge ${colour} ${size}" aria-hidden="true">${preset ? raw(preset) : initials(p.title)}</span>`;
}
