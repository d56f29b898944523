// The Microsoft card: the Microsoft accounts in the mail card's frame,
// drawn only when this build has a Microsoft app registration.
import { app, knownAccounts } from "../../app/app";
import { invoke } from "../../app/core";
import { html } from "../../lib/html";
import type { Account } from "./accounts";
import type { ConnectionCard } from "./card";
import { type MailProvider, mailCardMarkup, stopText, wireMailCard } from "./mail_card";

// Where a user removes Quenmoor's access: settings of the build.
export const MICROSOFT_ACCOUNT_SITE: string = __QM_MICROSOFT_ACCOUNT_SITE__;
export const MICROSOFT_MY_APPS_SITE: string = __QM_MICROSOFT_MY_APPS_SITE__;

// Graph's resource, by address or by application id, before a scope name.
const GRAPH_PREFIXES = ["https://graph.microsoft.com/", "00000003-0000-0000-c000-000000000000/"];

// Sign-in scopes every account has; they say nothing about mail or calendar.
const UNLISTED = new Set(["openid", "profile", "offline_access", "email", "user.read"]);

const DESCRIPTIONS: Record<string, string> = {
  "mail.readwrite": "read your email, write drafts, and organise it into folders and categories (each batch pauses for your approval; nothing is deleted)",
  "mail.send": "send email once you approve each message",
  "calendars.readwrite": "see your calendar and add events (each one pauses for your approval)",
  "mailboxsettings.read": "read your mailbox settings, such as your time zone",
};

// A scope's description, the scope as it is when unknown, or null for one
// that is not listed. Letter case never matters.
export function describeMicrosoftScope(scope: string): string | null {
  let name = scope;
  for (const prefix of GRAPH_PREFIXES) {
    if (name.toLowerCase().startsWith(prefix)) {
      name = name.slice(prefix.length);
      break;
    }
  }
  const key = name.toLowerCase();
  if (UNLISTED.has(key)) return null;
  return DESCRIPTIONS[key] ?? scope;
}

export function microsoftDescription(n: number): string {
  if (n === 0)
    return "Bring Outlook mail and calendar into chats, from Microsoft 365 work or school accounts and from Outlook.com. Connect as many as you use. Every draft and every send pauses for your approval first.";
  return "Add another to bring a second mailbox and calendar in too. A work and a personal account can share an address; each is kept apart.";
}

export const MICROSOFT_NOTE =
  "Each account's sign-in token lives in your computer's keychain, never in chat logs or project folders, and disconnecting one account removes only its token. Email and calendar content used in a chat is sent to the configured model provider. Sending an email cannot be undone, so each one shows you the account it comes from and the recipients before it goes. If your organisation keeps app approval for its IT admins, they need to approve Quenmoor before a work account can connect.";

export function microsoftDisconnectText(a: Account, count: number): string {
  return stopText("using Outlook mail and calendar", "Microsoft", a, count);
}

export const MICROSOFT_KEEPS_LISTING = `Microsoft keeps listing Quenmoor among the apps with access to this account until you remove it there: for a personal account under Privacy → Apps at ${MICROSOFT_ACCOUNT_SITE}, for a work or school account at ${MICROSOFT_MY_APPS_SITE}.`;

const MICROSOFT: MailProvider = {
  provider: "microsoft",
  title: "Microsoft — Outlook mail & calendar",
  description: microsoftDescription,
  describe: describeMicrosoftScope,
  connectLabel: (n) => (n ? "Add another Microsoft account" : "Add Microsoft account"),
  note: MICROSOFT_NOTE,
  connect: "microsoft_connect",
  disconnect: "microsoft_disconnect",
  disconnectText: microsoftDisconnectText,
  disconnectMore: html`<p class="dialog-more">${MICROSOFT_KEEPS_LISTING}</p>`,
};

export interface MicrosoftStatus {
  configured: boolean;
  accounts: Account[];
}

export const microsoftCard: ConnectionCard<MicrosoftStatus> = {
  id: "microsoft",
  name: "your Microsoft accounts",
  read: async () => {
    const answer = await invoke("microsoft_status");
    app.connected.microsoft = knownAccounts(answer);
    const configured = !!answer && typeof answer === "object" && (answer as { configured?: unknown }).configured === true;
    return { configured, accounts: app.connected.microsoft };
  },
  markup: (status) => (status.configured ? mailCardMarkup(MICROSOFT, status.accounts) : null),
  wire: (card, status, ctx) => wireMailCard(MICROSOFT, card, status.accounts, ctx),
};
