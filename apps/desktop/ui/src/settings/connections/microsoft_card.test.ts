import { beforeEach, describe, expect, it } from "vitest";
import { setInvoke } from "../../app/core";
import { freshPage } from "../../chat/test_page";
import { closeDialog } from "../../ui/dialog";
import { openSettings } from "../settings";
import {
  describeMicrosoftScope,
  MICROSOFT_KEEPS_LISTING,
  MICROSOFT_MY_APPS_SITE,
  MICROSOFT_NOTE,
  microsoftDescription,
  microsoftDisconnectText,
} from "./microsoft_card";

const settle = async () => {
  for (let i = 0; i < 4; i++) await new Promise((r) => setTimeout(r, 0));
};
const panel = () => document.querySelector<HTMLElement>("#modal .settings-panel")!;
const card = () => panel().querySelector<HTMLElement>('[data-card="microsoft"]');
const granted = ["openid", "profile", "offline_access", "User.Read", "Mail.ReadWrite", "Mail.Send", "Calendars.ReadWrite", "MailboxSettings.Read"];

interface Acct {
  account_id: string;
  email: string;
  label: string | null;
  enabled: boolean;
  scopes: string[];
}
const account = (id: string, email: string, more: Partial<Acct> = {}): Acct => ({ account_id: id, email, label: null, enabled: true, scopes: granted, ...more });

describe("the Microsoft card", () => {
  let configured: boolean;
  let accounts: Acct[];
  let calls: { cmd: string; args?: Record<string, unknown> }[];
  beforeEach(() => {
    freshPage();
    closeDialog();
    configured = true;
    accounts = [];
    calls = [];
    setInvoke(async <T,>(cmd: string, args?: Record<string, unknown>): Promise<T> => {
      calls.push({ cmd, args });
      if (cmd === "microsoft_disconnect") accounts = accounts.filter((a) => a.account_id !== args!.accountId);
      if (cmd.startsWith("microsoft_")) return { configured, accounts: accounts.map((a) => ({ ...a })) } as T;
      return { accounts: [] } as T;
    });
  });
  const open = async () => {
    openSettings("connections");
    await settle();
  };

  it("is absent when this build has no registration, even with stored accounts", async () => {
    configured = false;
    accounts = [account("o.t", "ada@contoso.example")];
    await open();
    expect(calls.map((c) => c.cmd)).toContain("microsoft_status");
    expect(panel().querySelector('[data-card="google"]')).not.toBeNull();
    expect(card()).toBeNull();
    closeDialog();
  });

  it("comes after Google, with its title, description, button and note", async () => {
    await open();
    const cards = [...panel().querySelectorAll<HTMLElement>("[data-card]")].map((c) => c.dataset.card);
    expect(cards.indexOf("microsoft")).toBe(cards.indexOf("google") + 1);
    expect(card()!.querySelector("h4")!.textContent).toBe("Microsoft — Outlook mail & calendar");
    expect(card()!.querySelector(".card-status")!.textContent).toBe("Not connected");
    expect(card()!.textContent).toContain(microsoftDescription(0));
    expect(card()!.querySelector('[data-act="connect"]')!.textContent).toBe("Add Microsoft account");
    expect(card()!.querySelector(".note")!.textContent).toBe(MICROSOFT_NOTE);
    expect(MICROSOFT_NOTE).toContain(" If your organisation keeps app approval for its IT admins, they need to approve Quenmoor before a work account can connect.");
    closeDialog();
  });

  it("lists four of the eight granted scopes, and another account's button", async () => {
    accounts = [account("o.t", "Ada@Contoso.example")];
    await open();
    expect(card()!.querySelector(".card-status")!.textContent).toBe("Connected");
    expect(card()!.textContent).toContain(microsoftDescription(1));
    expect([...card()!.querySelectorAll(".scopes li")].map((l) => l.textContent)).toEqual([
      "Read your email, write drafts, and organise it into folders and categories (each batch pauses for your approval; nothing is deleted)",
      "Send email once you approve each message",
      "See your calendar and add events (each one pauses for your approval)",
      "Read your mailbox settings, such as your time zone",
    ]);
    expect(card()!.querySelector('[data-act="connect"]')!.textContent).toBe("Add another Microsoft account");
    closeDialog();
  });

  it.each([
    ["Mail.Send", "send email once you approve each message"],
    ["https://graph.microsoft.com/Mail.Send", "send email once you approve each message"],
    ["HTTPS://GRAPH.MICROSOFT.COM/mail.send", "send email once you approve each message"],
    ["00000003-0000-0000-C000-000000000000/Calendars.ReadWrite", "see your calendar and add events (each one pauses for your approval)"],
    ["openid", null],
    ["OFFLINE_ACCESS", null],
    ["Email", null],
    ["https://graph.microsoft.com/User.Read", null],
    ["user.read", null],
    ["Files.Read", "Files.Read"],
    ["https://example.com/Mail.Send", "https://example.com/Mail.Send"],
    ["https://graph.microsoft.com/", "https://graph.microsoft.com/"],
  ] as [string, string | null][])("describes %s", (scope, text) => {
    expect(describeMicrosoftScope(scope)).toBe(text);
  });

  it("words the disconnect dialog with Microsoft's own listing, and disconnects", async () => {
    accounts = [account("o.t", "ada@contoso.example", { label: "Work" }), account("p.t", "ada@outlook.example")];
    await open();
    expect(microsoftDisconnectText(accounts[0], 2)).toBe(
      "Quenmoor will stop using Outlook mail and calendar for ada@contoso.example (Work) and remove its sign-in token from your keychain. Your other Microsoft account stays connected. You can reconnect at any time.",
    );
    expect(microsoftDisconnectText({ ...accounts[0], label: null }, 3)).toContain(" Your other Microsoft accounts stay connected.");
    card()!.querySelector<HTMLButtonElement>('li.account [data-act="disconnect"]')!.click();
    const dialog = document.getElementById("stackedModal")!;
    expect(dialog.querySelector("h2")!.textContent).toBe("Disconnect ada@contoso.example?");
    const paragraphs = [...dialog.querySelectorAll("p")].map((p) => p.textContent);
    expect(paragraphs).toEqual([microsoftDisconnectText(accounts[0], 2), MICROSOFT_KEEPS_LISTING]);
    expect(paragraphs[1]).toContain(MICROSOFT_MY_APPS_SITE);
    expect(paragraphs[1]).toContain("Privacy → Apps");
    const confirm = dialog.querySelector<HTMLButtonElement>('[data-act="confirm"]')!;
    confirm.click();
    expect(confirm.textContent).toBe("Disconnecting…");
    await settle();
    expect(calls.find((c) => c.cmd === "microsoft_disconnect")!.args).toEqual({ accountId: "o.t" });
    expect(card()!.querySelectorAll("li.account")).toHaveLength(1);
    closeDialog();
  });

  it("labels and switches its accounts as Microsoft's", async () => {
    accounts = [account("o.t", "ada@contoso.example")];
    await open();
    const toggle = card()!.querySelector<HTMLInputElement>('[data-act="toggle"]')!;
    toggle.checked = false;
    toggle.dispatchEvent(new Event("change"));
    await settle();
    expect(calls.find((c) => c.cmd === "connection_update")!.args).toEqual({ provider: "microsoft", accountId: "o.t", label: null, enabled: false });
    closeDialog();
  });
});
