// The Google card: the Google accounts in the mail card's frame, with
// Google's scope descriptions and the offer to reconnect an account that
// predates organising.
import { app, knownAccounts } from "../../app/app";
import { invoke } from "../../app/core";
import { html } from "../../lib/html";
import type { Account } from "./accounts";
import type { ConnectionCard } from "./card";
import { type MailProvider, mailCardMarkup, stopText, wireMailCard } from "./mail_card";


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

const REORGANISE = "Reconnect to let Quenmoor organise this mailbox into labels and archive email.";

export function disconnectText(a: Account, count: number): string {
  return stopText("reading Calendar and Gmail", "Google", a, count);
}

const GOOGLE: MailProvider = {
  provider: "google",
  title: "Google — Calendar & Gmail",
  description: googleDescription,
  describe: describeGoogleScope,
  connectLabel: (n) => (n ? "Add another Google account" : "Connect Google"),
  note: GOOGLE_NOTE,
  connect: "google_connect",
  disconnect: "google_disconnect",
  disconnectText,
  accountNote: (a) =>
    a.scopes.includes(GOOGLE_SCOPE_PREFIX + "gmail.modify")
      ? null
      : html`<p class="account-note">${REORGANISE} <button type="button" class="link-button" data-act="reconnect">Reconnect</button></p>`,
};

export const GOOGLE_UNAVAILABLE = "Google sign-in isn't set up in this build yet: Quenmoor has no Google OAuth client.";

export interface GoogleStatus {
  configured: boolean;
  accounts: Account[];
}

export const googleCard: ConnectionCard<GoogleStatus> = {
  id: "google",
  name: "your Google accounts",
  read: async () => {
    const answer = await invoke("google_status");
    app.connected.google = knownAccounts(answer);
    // Only a plain "no" hides the sign-in: it would fail with a message
    // meant for whoever builds Quenmoor.
    const configured = !(!!answer && typeof answer === "object" && (answer as { configured?: unknown }).configured === false);
    return { configured, accounts: app.connected.google };
  },
  markup: (status) => mailCardMarkup(GOOGLE, status.accounts, status.configured ? null : GOOGLE_UNAVAILABLE),
  wire: (card, status, ctx) => wireMailCard(GOOGLE, card, status.accounts, ctx),
};
