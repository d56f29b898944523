// The Notion card: the Notion connection's status, its account with label,
// switch and "Disconnect…", the reconnect line, the tools Notion changed,
// and connecting. Shown only when this build's Notion tools are ready or an
// account exists.
import { invoke } from "../../app/core";
import { knownAccounts } from "../../app/app";
import { html, type SafeHtml } from "../../lib/html";
import { type Account, accountRow, confirmDisconnect, runSignIn, wireLabel, wireSwitch } from "./accounts";
import type { ConnectionCard, SectionContext } from "./card";

export interface NotionStatus {
  ready: boolean;
  account: Account | null;
  needs_reconnect: boolean;
  off: string[];
}

// The answer of `notion_status`, read defensively.
export function readNotionStatus(v: unknown): NotionStatus {
  const r = v && typeof v === "object" ? (v as Record<string, unknown>) : {};
  const account = r.account && typeof r.account === "object" ? knownAccounts({ accounts: [r.account] })[0] ?? null : null;
  const off = Array.isArray(r.off) ? r.off.filter((s): s is string => typeof s === "string").slice(0, 50) : [];
  return { ready: r.ready === true, account, needs_reconnect: r.needs_reconnect === true, off };
}

export const NOTION_NOTE =
  "You choose the pages Quenmoor can read in Notion's own screen, and Quenmoor only reads them: it can't change, add or share anything in Notion. Text from Notion counts as outside content, so after a chat reads it every send and every write pauses for your approval. If your workspace has Notion AI, Notion's search can also bring in text from apps you connected to Notion, such as Slack or Google Drive; Quenmoor can't turn that off. Content used in a chat is sent to the configured model provider. The sign-in lives in your computer's keychain, and disconnecting revokes it.";

const RECONNECT_LINE = "Notion's sign-in expired or was revoked. Reconnect Notion to keep using it.";

const TOOL_WORDS: Record<string, string> = {
  notion_search: "search",
  notion_fetch: "reading pages",
  notion_get_comments: "reading comments",
};

export function offLine(name: string): string {
  return `Notion changed ${TOOL_WORDS[name] ?? name}; it's off until Quenmoor is updated.`;
}

export function notionStatusText(s: NotionStatus): string {
  if (!s.account) return "Not connected";
  if (s.needs_reconnect) return "Reconnect";
  return s.account.enabled ? "Connected" : "Turned off";
}

export function notionDisconnectText(a: Account): string {
  return `Quenmoor will stop reading ${a.email}${a.label ? ` (${a.label})` : ""}, revoke its sign-in with Notion and remove it from your keychain. Dashboards that read Notion stop updating from it. You can reconnect at any time.`;
}

function cardMarkup(s: NotionStatus): SafeHtml | null {
  if (!s.ready && !s.account) return null;
  const a = s.account;
  const reconnect = s.needs_reconnect
    ? html`<p class="account-note warning">${RECONNECT_LINE} <button type="button" class="link-button" data-act="reconnect">Reconnect Notion</button></p>`
    : null;
  const off = s.off.length ? html`${s.off.map((name) => html`<p class="account-note">${offLine(name)}</p>`)}` : null;
  const status = notionStatusText(s);
  const statusClass = status === "Reconnect" ? " warning" : a?.enabled ? " on" : "";
  return html`<section class="group connection-card" data-card="notion">
    <div class="card-head"><h4>Notion — pages and databases (read-only)</h4><span class="card-status${statusClass}">${status}</span></div>
    <p>${a ? "Quenmoor can read the pages you shared with it in any chat, and use them in dashboards." : "Bring your SOPs, client notes, price lists and checklists in Notion into chats and dashboards. Read-only."}</p>
    ${a ? html`<ul class="accounts">${accountRow("notion", a, reconnect, off)}</ul>` : html`<div><button type="button" class="button primary" data-act="connect">Connect Notion</button></div>`}
    <p class="note">${NOTION_NOTE}</p></section>`;
}

function disconnectDialog(a: Account, ctx: SectionContext): void {
  confirmDisconnect("Disconnect Notion?", notionDisconnectText(a), "notion_disconnect", undefined, ctx);
}

function wire(card: HTMLElement, s: NotionStatus, ctx: SectionContext): void {
  for (const act of ["connect", "reconnect"]) {
    card.querySelector<HTMLButtonElement>(`[data-act="${act}"]`)?.addEventListener("click", (e) => void runSignIn(e.currentTarget as HTMLButtonElement, "notion_connect", ctx));
  }
  const row = card.querySelector<HTMLElement>("li.account");
  if (row && s.account) {
    wireLabel(row.querySelector<HTMLInputElement>('[data-act="label"]')!, "notion", s.account);
    wireSwitch(row.querySelector<HTMLInputElement>('[data-act="toggle"]')!, "notion", s.account, ctx);
    const a = s.account;
    row.querySelector('[data-act="disconnect"]')!.addEventListener("click", () => disconnectDialog(a, ctx));
  }
}

export const notionCard: ConnectionCard<NotionStatus> = {
  id: "notion",
  name: "your Notion connection",
  read: async () => readNotionStatus(await invoke("notion_status")),
  markup: (s) => cardMarkup(s),
  wire: (card, s, ctx) => wire(card, s, ctx),
};
