// The Google card: the Google accounts with their scopes, labels and
// switches, connecting another, reconnecting one that predates organising,
// and disconnecting one.
import { app, knownAccounts } from "../../app/app";
import { invoke } from "../../app/core";
import { html, raw, type SafeHtml } from "../../lib/html";
import { type Account, accountRow, confirmDisconnect, BUSY_CONNECT, runSignIn, scopeList, sharedScopes, statusText, wireLabel, wireSwitch } from "./accounts";
import type { ConnectionCard, SectionContext } from "./card";

export const GOOGLE_SCOPE_PREFIX = "https://www.googleapis.com/auth/";

const DESCRIPTIONS: Record<string, string> = {
  "calendar.readonly": "see events on your calendar",
  "calendar.events": "add calendar events (each one pauses for your approval)",
  "gmail.readonly": "read your email",
  "gmail.compose": "write email drafts, and send email once you approve each message",
  "gmail.modify": "organise your email into labels and archive it (each batch pauses for your approval; nothing is deleted)",
};

// An unknown scope is shown as it is.
export function describeGoogleScope(scope: string): string {
  const name = scope.startsWith(GOOGLE_SCOPE_PREFIX) ? scope.slice(GOOGLE_SCOPE_PREFIX.length) : null;
  return (name !== null && DESCRIPTIONS[name]) || scope;
}

export function googleDescription(n: number): string {
  if (n === 0)
    return "Bring Calendar and Gmail into chats: list events, find free meeting times, write drafts, and send email. Connect as many Google accounts as you use — work and personal, say. Every draft and every send pauses for your approval first.";
  if (n === 1)
    return "Quenmoor can use this account in any chat. Add another to bring a second mailbox and calendar in too — work and personal, say.";
  return "Quenmoor can use these accounts in any chat. It searches them all unless you name a mailbox, and asks which one to send from when it isn't clear. Turn an account off to keep it connected but out of chats.";
}

export const GOOGLE_NOTE =
  "Each account's sign-in token lives in your computer's keychain, never in chat logs or project folders, and disconnecting one account removes only its token. Email and calendar content used in a chat is sent to the configured model provider. Sending an email cannot be undone, so each one shows you the account it comes from and the recipients before it goes.";

export { BUSY_CONNECT };

const REORGANISE = "Reconnect to let Quenmoor organise this mailbox into labels and archive email.";

export function disconnectText(a: Account, count: number): string {
  const others = count === 2 ? " Your other Google account stays connected." : count > 2 ? " Your other Google accounts stay connected." : "";
  return `Quenmoor will stop reading Calendar and Gmail for ${a.email}${a.label ? ` (${a.label})` : ""} and remove its sign-in token from your keychain.${others} You can reconnect at any time.`;
}

function cardMarkup(accounts: Account[]): SafeHtml {
  const shared = sharedScopes(accounts);
  const anyOn = accounts.some((a) => a.enabled);
  const rows = accounts.map((a) => {
    const reorganise = a.scopes.includes(GOOGLE_SCOPE_PREFIX + "gmail.modify")
      ? null
      : html`<p class="account-note">${REORGANISE} <button type="button" class="link-button" data-act="reconnect">Reconnect</button></p>`;
    const own = shared ? null : scopeList("Quenmoor can", a.scopes, describeGoogleScope);
    return accountRow("google", a, reorganise, own);
  });
  return html`<section class="group connection-card" data-card="google">
    <div class="card-head"><h4>Google — Calendar &amp; Gmail</h4><span class="card-status${anyOn ? " on" : ""}">${statusText(accounts)}</span></div>
    <p>${googleDescription(accounts.length)}</p>
    ${shared ? scopeList(accounts.length === 1 ? "Quenmoor can" : "For each account, Quenmoor can", shared, describeGoogleScope) : ""}
    ${accounts.length ? html`<ul class="accounts">${rows}</ul>` : ""}
    <div><button type="button" class="button${accounts.length ? "" : " primary"}" data-act="connect">${accounts.length ? "Add another Google account" : "Connect Google"}</button></div>
    <p class="note">${GOOGLE_NOTE}</p></section>`;
}

function disconnectDialog(a: Account, count: number, ctx: SectionContext): void {
  confirmDisconnect(`Disconnect ${a.email}?`, disconnectText(a, count), "google_disconnect", { accountId: a.account_id }, ctx);
}

function wire(card: HTMLElement, accounts: Account[], ctx: SectionContext): void {
  card.querySelector<HTMLButtonElement>('[data-act="connect"]')!.addEventListener("click", (e) => void runSignIn(e.currentTarget as HTMLButtonElement, "google_connect", ctx));
  for (const row of card.querySelectorAll<HTMLElement>("li.account")) {
    const a = accounts.find((x) => x.account_id === row.dataset.account)!;
    wireLabel(row.querySelector<HTMLInputElement>('[data-act="label"]')!, "google", a);
    row.querySelector<HTMLButtonElement>('[data-act="reconnect"]')?.addEventListener("click", (e) => void runSignIn(e.currentTarget as HTMLButtonElement, "google_connect", ctx));
    wireSwitch(row.querySelector<HTMLInputElement>('[data-act="toggle"]')!, "google", a, ctx);
    row.querySelector('[data-act="disconnect"]')!.addEventListener("click", () => disconnectDialog(a, accounts.length, ctx));
  }
}

export const googleCard: ConnectionCard<Account[]> = {
  id: "google",
  read: async () => {
    app.connected.google = knownAccounts(await invoke("google_status"));
    return app.connected.google;
  },
  markup: (accounts) => cardMarkup(accounts),
  wire: (card, accounts, ctx) => wire(card, accounts, ctx),
};
