// The frame of a mail and calendar card (Google, Microsoft): its accounts
// with their scopes, labels and switches, connecting another, and
// disconnecting one from a stacked dialog. Each provider gives its words,
// its scope descriptions and its commands; the frame draws and wires them.
import { html, type SafeHtml } from "../../lib/html";
import { type Account, accountRow, confirmDisconnect, type Describe, runSignIn, scopeList, sharedScopes, statusText, wireLabel, wireSwitch } from "./accounts";
import type { SectionContext } from "./card";

export { BUSY_CONNECT } from "./accounts";

export interface MailProvider {
  provider: string; // the stored accounts' provider and the card's id
  title: string;
  description: (n: number) => string;
  describe: Describe;
  connectLabel: (n: number) => string;
  note: string;
  connect: string; // the sign-in command
  disconnect: string; // the disconnect command
  disconnectText: (a: Account, count: number) => string;
  // A second paragraph of the disconnect dialog, when the provider has one.
  disconnectMore?: SafeHtml;
  // An extra line under an account (and whether it offers a reconnect).
  accountNote?: (a: Account) => SafeHtml | null;
}

// "Quenmoor will stop <what> for <address> (<label>) ..." with the line
// for the provider's other accounts.
export function stopText(what: string, providerName: string, a: Account, count: number): string {
  const others = count === 2 ? ` Your other ${providerName} account stays connected.` : count > 2 ? ` Your other ${providerName} accounts stay connected.` : "";
  return `Quenmoor will stop ${what} for ${a.email}${a.label ? ` (${a.label})` : ""} and remove its sign-in token from your keychain.${others} You can reconnect at any time.`;
}

// `unavailable`: why this build cannot sign in to the provider at all; the
// card then says so in place of the sign-in button, and the accounts already
// stored can still be turned off or disconnected.
export function mailCardMarkup(p: MailProvider, accounts: Account[], unavailable: string | null = null): SafeHtml {
  const shared = sharedScopes(accounts);
  const anyOn = accounts.some((a) => a.enabled);
  const rows = accounts.map((a) => accountRow(p.provider, a, p.accountNote?.(a) ?? null, shared ? null : scopeList("Quenmoor can", a.scopes, p.describe)));
  return html`<section class="group connection-card" data-card="${p.provider}">
    <div class="card-head"><h4>${p.title}</h4><span class="card-status${anyOn ? " on" : ""}">${statusText(accounts)}</span></div>
    <p>${p.description(accounts.length)}</p>
    ${shared ? scopeList(accounts.length === 1 ? "Quenmoor can" : "For each account, Quenmoor can", shared, p.describe) : ""}
    ${accounts.length ? html`<ul class="accounts">${rows}</ul>` : ""}
    ${unavailable === null ? html`<div><button type="button" class="button${accounts.length ? "" : " primary"}" data-act="connect">${p.connectLabel(accounts.length)}</button></div>` : html`<p class="note" data-unavailable>${unavailable}</p>`}
    <p class="note">${p.note}</p></section>`;
}

export function wireMailCard(p: MailProvider, card: HTMLElement, accounts: Account[], ctx: SectionContext): void {
  card.querySelector<HTMLButtonElement>('[data-act="connect"]')?.addEventListener("click", (e) => void runSignIn(e.currentTarget as HTMLButtonElement, p.connect, ctx));
  for (const row of card.querySelectorAll<HTMLElement>("li.account")) {
    const a = accounts.find((x) => x.account_id === row.dataset.account)!;
    wireLabel(row.querySelector<HTMLInputElement>('[data-act="label"]')!, p.provider, a);
    row.querySelector<HTMLButtonElement>('[data-act="reconnect"]')?.addEventListener("click", (e) => void runSignIn(e.currentTarget as HTMLButtonElement, p.connect, ctx));
    wireSwitch(row.querySelector<HTMLInputElement>('[data-act="toggle"]')!, p.provider, a, ctx);
    row
      .querySelector('[data-act="disconnect"]')!
      .addEventListener("click", () => confirmDisconnect(`Disconnect ${a.email}?`, p.disconnectText(a, accounts.length), p.disconnect, { accountId: a.account_id }, ctx, p.disconnectMore));
  }
}
