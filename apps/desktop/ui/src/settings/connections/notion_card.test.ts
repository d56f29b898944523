// The Notion card in the Connections section: its states, the lines of the
// tools Notion changed, connecting and reconnecting, the disconnect dialog,
// the read-only state of a removed account, and when it is not shown.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { account as userAccount } from "../../app/account";
import { app } from "../../app/app";
import { setInvoke } from "../../app/core";
import { freshPage } from "../../chat/test_page";
import { closeDialog } from "../../ui/dialog";
import { openSettings } from "../settings";
import { BUSY_CONNECT } from "./accounts";
import { REMOVED_WARNING } from "./section";
import { NOTION_NOTE, notionDisconnectText, offLine, readNotionStatus } from "./notion_card";

const settle = async () => {
  for (let i = 0; i < 6; i++) await new Promise((r) => setTimeout(r, 0));
};
const panel = () => document.querySelector<HTMLElement>("#modal .settings-panel")!;
const card = () => panel().querySelector<HTMLElement>('[data-card="notion"]');

interface Acct {
  provider: string;
  account_id: string;
  email: string;
  label: string | null;
  enabled: boolean;
  scopes: string[];
  connected_at: string;
}
const workspace = (more: Partial<Acct> = {}): Acct => ({
  provider: "notion",
  account_id: "notion",
  email: "Acme Ops",
  label: null,
  enabled: true,
  scopes: [],
  connected_at: "2026-01-01T00:00:00+00:00",
  ...more,
});

describe("the Notion card", () => {
  let status: { ready: boolean; account: Acct | null; needs_reconnect: boolean; off: string[] };
  let calls: { cmd: string; args?: Record<string, unknown> }[];
  let fail: Record<string, string>;
  let held: Promise<void> | null;
  beforeEach(() => {
    freshPage();
    closeDialog();
    status = { ready: true, account: null, needs_reconnect: false, off: [] };
    calls = [];
    fail = {};
    held = null;
    setInvoke(async <T,>(cmd: string, args?: Record<string, unknown>): Promise<T> => {
      calls.push({ cmd, args });
      if (held && (cmd === "notion_connect" || cmd === "notion_disconnect")) await held;
      if (fail[cmd]) throw new Error(fail[cmd]);
      if (cmd === "notion_connect") status = { ...status, account: workspace(), needs_reconnect: false };
      if (cmd === "notion_disconnect") status = { ...status, account: null, needs_reconnect: false, off: [] };
      if (cmd === "connection_update" && status.account) {
        if (typeof args!.label === "string") status.account.label = args!.label.trim() || null;
        if (typeof args!.enabled === "boolean") status.account.enabled = args!.enabled;
        return { accounts: [{ ...status.account }] } as T;
      }
      if (cmd.startsWith("notion_")) return JSON.parse(JSON.stringify(status)) as T;
      return { accounts: [] } as T;
    });
  });
  afterEach(() => {
    app.accountsEnabled = false;
    userAccount.signedIn = false;
    userAccount.me = null;
    closeDialog();
  });
  const open = async () => {
    openSettings("connections");
    await settle();
  };

  it("is hidden when the tools are not ready and nothing is connected", async () => {
    status.ready = false;
    await open();
    expect(calls.map((c) => c.cmd)).toContain("notion_status");
    expect(card()).toBeNull();
  });

  it("shows a connected account even when the tools are not ready", async () => {
    status = { ready: false, account: workspace(), needs_reconnect: false, off: [] };
    await open();
    expect(card()).not.toBeNull();
  });

  it("comes after Google and before Web research", async () => {
    await open();
    const order = [...panel().querySelectorAll<HTMLElement>("[data-card-slot]")].map((e) => e.dataset.cardSlot);
    expect(order.indexOf("notion")).toBe(order.indexOf("google") + 1);
  });

  it.each([
    ["not connected", null, false, "Not connected", false],
    ["connected", workspace(), false, "Connected", false],
    ["turned off", workspace({ enabled: false }), false, "Turned off", false],
    ["needing a reconnect", workspace(), true, "Reconnect", true],
  ])("reads %s", async (_name, acct, reconnect, words, warned) => {
    status = { ready: true, account: acct as Acct | null, needs_reconnect: reconnect as boolean, off: [] };
    await open();
    const c = card()!;
    expect(c.querySelector("h4")!.textContent).toBe("Notion — pages and databases (read-only)");
    const s = c.querySelector(".card-status")!;
    expect(s.textContent).toBe(words);
    expect(s.classList.contains("warning")).toBe(warned);
    expect(c.querySelector(".note")!.textContent).toBe(NOTION_NOTE);
    if (!acct) {
      expect(c.textContent).toContain("Bring your SOPs, client notes, price lists and checklists in Notion into chats and dashboards. Read-only.");
      expect(c.querySelector('[data-act="connect"]')!.textContent).toBe("Connect Notion");
      expect(c.querySelector("li.account")).toBeNull();
    } else {
      expect(c.textContent).toContain("Quenmoor can read the pages you shared with it in any chat, and use them in dashboards.");
      expect(c.querySelector(".account-address")!.textContent).toBe("Acme Ops");
      expect(c.querySelector('[data-act="connect"]')).toBeNull();
      const line = "Notion's sign-in expired or was revoked. Reconnect Notion to keep using it.";
      expect(c.textContent!.includes(line)).toBe(reconnect);
      expect(c.querySelector('[data-act="reconnect"]')?.textContent ?? null).toBe(reconnect ? "Reconnect Notion" : null);
    }
  });

  it("names each tool Notion changed", async () => {
    status = { ready: true, account: workspace(), needs_reconnect: false, off: ["notion_search", "notion_fetch", "notion_get_comments", "notion_other"] };
    await open();
    const lines = [...card()!.querySelectorAll(".account-note")].map((p) => p.textContent);
    expect(lines).toEqual([
      "Notion changed search; it's off until Quenmoor is updated.",
      "Notion changed reading pages; it's off until Quenmoor is updated.",
      "Notion changed reading comments; it's off until Quenmoor is updated.",
      "Notion changed notion_other; it's off until Quenmoor is updated.",
    ]);
    expect(offLine("<b>x</b>")).toBe("Notion changed <b>x</b>; it's off until Quenmoor is updated.");
  });

  it("connects with the button busy, then draws the section again", async () => {
    let release!: () => void;
    held = new Promise((r) => (release = r));
    await open();
    const button = card()!.querySelector<HTMLButtonElement>('[data-act="connect"]')!;
    button.click();
    await settle();
    expect(button.disabled).toBe(true);
    expect(button.textContent).toBe(BUSY_CONNECT);
    release();
    await settle();
    expect(calls.filter((c) => c.cmd === "notion_connect").length).toBe(1);
    expect(card()!.querySelector(".card-status")!.textContent).toBe("Connected");
  });

  it("reconnects through the same sign-in, and a failure shows its toast after the redraw", async () => {
    status = { ready: true, account: workspace(), needs_reconnect: true, off: [] };
    fail.notion_connect = "Notion access was declined in the browser (access_denied)";
    await open();
    card()!.querySelector<HTMLButtonElement>('[data-act="reconnect"]')!.click();
    await settle();
    expect(calls.filter((c) => c.cmd === "notion_status").length).toBe(2);
    expect(document.body.textContent).toContain("Notion access was declined in the browser (access_denied)");
  });

  it("labels and switches the account as provider notion", async () => {
    status = { ready: true, account: workspace(), needs_reconnect: false, off: [] };
    await open();
    const field = card()!.querySelector<HTMLInputElement>('[data-act="label"]')!;
    field.value = "  ";
    field.dispatchEvent(new Event("change"));
    await settle();
    expect(calls.some((c) => c.cmd === "connection_update")).toBe(false);
    field.value = "Ops";
    field.dispatchEvent(new Event("change"));
    await settle();
    expect(calls.find((c) => c.cmd === "connection_update")!.args).toEqual({ provider: "notion", accountId: "notion", label: "Ops", enabled: null });
    const toggle = card()!.querySelector<HTMLInputElement>('[data-act="toggle"]')!;
    toggle.checked = false;
    toggle.dispatchEvent(new Event("change"));
    await settle();
    expect(calls.filter((c) => c.cmd === "connection_update")[1].args).toEqual({ provider: "notion", accountId: "notion", label: null, enabled: false });
    expect(card()!.querySelector(".card-status")!.textContent).toBe("Turned off");
  });

  it("asks before disconnecting, in the dialog's words, and draws again", async () => {
    status = { ready: true, account: workspace({ label: "Ops" }), needs_reconnect: false, off: [] };
    let release!: () => void;
    held = new Promise((r) => (release = r));
    await open();
    card()!.querySelector<HTMLButtonElement>('[data-act="disconnect"]')!.click();
    const dialog = [...document.querySelectorAll<HTMLElement>(".dialog, [role=dialog], .modal-body")].pop() ?? document.body;
    expect(document.body.textContent).toContain("Disconnect Notion?");
    expect(document.body.textContent).toContain(notionDisconnectText(workspace({ label: "Ops" }) as never));
    expect(notionDisconnectText(workspace({ label: "Ops" }) as never)).toBe(
      "Quenmoor will stop reading Acme Ops (Ops), revoke its sign-in with Notion and remove it from your keychain. Dashboards that read Notion stop updating from it. You can reconnect at any time.",
    );
    const confirm = [...document.querySelectorAll<HTMLButtonElement>('[data-act="confirm"]')].pop()!;
    confirm.click();
    await settle();
    expect(confirm.textContent).toBe("Disconnecting…");
    release();
    await settle();
    expect(dialog).toBeTruthy();
    expect(calls.filter((c) => c.cmd === "notion_disconnect").length).toBe(1);
    expect(card()!.querySelector(".card-status")!.textContent).toBe("Not connected");
  });

  it("keeps only Disconnect… usable while the account is removed from its organisation", async () => {
    app.accountsEnabled = true;
    userAccount.signedIn = true;
    userAccount.me = { status: "removed" } as never;
    status = { ready: true, account: workspace(), needs_reconnect: true, off: [] };
    await open();
    const c = card()!;
    for (const act of ["reconnect", "label", "toggle"]) expect((c.querySelector(`[data-act="${act}"]`) as HTMLButtonElement).disabled).toBe(true);
    expect(c.querySelector<HTMLButtonElement>('[data-act="disconnect"]')!.disabled).toBe(false);
    expect(panel().querySelector("[data-removed-warning]")!.textContent).toBe(REMOVED_WARNING);
    // The Google card's connect is read-only too; the web research switch is not an account's.
    expect(panel().querySelector<HTMLButtonElement>('[data-card="google"] [data-act="connect"]')!.disabled).toBe(true);
    expect(panel().querySelector<HTMLInputElement>("#webResearchSwitch")?.disabled ?? false).toBe(false);
  });

  it("reads a hostile status as nothing it cannot show", () => {
    expect(readNotionStatus(null)).toEqual({ ready: false, account: null, needs_reconnect: false, off: [] });
    expect(readNotionStatus({ ready: "yes", account: { email: 3 }, needs_reconnect: 1, off: ["a", 2, null] })).toEqual({
      ready: false,
      account: null,
      needs_reconnect: false,
      off: ["a"],
    });
  });
});
