// What the mail and calendar cards share: the accounts the status commands
// answer, read defensively, the card's status and scope lines, and an
// account's row with its label, switch and "Disconnect…".
import type { KnownAccount } from "../../app/app";
import { html, raw, type SafeHtml } from "../../lib/html";
import { icon } from "../../lib/icons";

export type Account = KnownAccount;

export const LABEL_LIMIT = 40;

// "Connected", "Turned off", "<on> of <n> on" or "Not connected".
export function statusText(accounts: Account[]): string {
  if (!accounts.length) return "Not connected";
  if (accounts.length === 1) return accounts[0].enabled ? "Connected" : "Turned off";
  return `${accounts.filter((a) => a.enabled).length} of ${accounts.length} on`;
}

function capitalised(text: string): string {
  return text ? text[0].toUpperCase() + text.slice(1) : text;
}

export type Describe = (scope: string) => string | null;

// The scope lists: one shared list when every account has the same set,
// else none (each account lists its own).
export function sharedScopes(accounts: Account[]): string[] | null {
  if (!accounts.length) return null;
  const key = (a: Account) => [...a.scopes].sort().join(" ");
  const first = key(accounts[0]);
  return accounts.every((a) => key(a) === first) ? accounts[0].scopes : null;
}

export function scopeList(heading: string, scopes: string[], describe: Describe): SafeHtml {
  const lines = scopes.map((s) => describe(s)).filter((d): d is string => d !== null);
  return html`<div class="scopes"><span class="scopes-head">${heading}</span><ul>${lines.map((d) => html`<li>${capitalised(d)}</li>`)}</ul></div>`;
}

// One account: its address, label field, an optional extra line, the
// switch and "Disconnect…".
export function accountRow(provider: string, a: Account, extra: SafeHtml | null, own: SafeHtml | null): SafeHtml {
  const tip = a.enabled ? "Quenmoor can use this account" : "Turned off: Quenmoor won't use this account";
  return html`<li class="account" data-provider="${provider}" data-account="${a.account_id}">
    <div class="account-head"><strong class="account-address">${a.email}</strong>
      <input type="checkbox" class="switch" role="switch" aria-label="Use ${a.email}" data-act="toggle" data-tip="${tip}" title="${tip}" ${a.enabled ? raw("checked") : ""} /></div>
    <input class="account-label" data-act="label" maxlength="${LABEL_LIMIT}" placeholder="Add a label, e.g. Work" aria-label="Label for ${a.email}" value="${a.label ?? ""}" />
    ${extra ?? ""}${own ?? ""}
    <button type="button" class="button small danger" data-act="disconnect">${raw(icon("trash"))}Disconnect…</button></li>`;
}
