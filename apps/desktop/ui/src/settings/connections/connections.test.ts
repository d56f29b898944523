import { beforeEach, describe, expect, it } from "vitest";
import { setInvoke } from "../../app/core";
import { freshPage } from "../../chat/test_page";
import { closeDialog } from "../../ui/dialog";
import { openSettings } from "../settings";
import { describeGoogleScope, disconnectText, GOOGLE_NOTE, GOOGLE_SCOPE_PREFIX, GOOGLE_UNAVAILABLE, googleDescription } from "./google_card";

const settle = async () => {
  for (let i = 0; i < 4; i++) await new Promise((r) => setTimeout(r, 0));
};
const panel = () => document.querySelector<HTMLElement>("#modal .settings-panel")!;
const card = () => panel().querySelector<HTMLElement>('[data-card="google"]')!;
const all = ["calendar.readonly", "calendar.events", "gmail.readonly", "gmail.compose", "gmail.modify"].map((s) => GOOGLE_SCOPE_PREFIX + s);

interface Acct {
  account_id: string;
  email: string;
  label: string | null;
  enabled: boolean;
  scopes: string[];
  provider?: string;
}
const account = (email: string, more: Partial<Acct> = {}): Acct => ({ account_id: email, email, label: null, enabled: true, scopes: all, ...more });

describe("the Connections section", () => {
  let accounts: Acct[];
  let calls: { cmd: string; args?: Record<string, unknown> }[];
  let fail: Record<string, string>;
  let held: Promise<void> | null;
  let configured: boolean | undefined;
  beforeEach(() => {
    configured = undefined;
    freshPage();
    closeDialog();
    accounts = [];
    calls = [];
    fail = {};
    held = null;
    setInvoke(async <T,>(cmd: string, args?: Record<string, unknown>): Promise<T> => {
      calls.push({ cmd, args });
      if (held && cmd === "google_connect") await held;
      if (fail[cmd]) throw new Error(fail[cmd]);
      if (cmd === "connection_update") {
        const a = accounts.find((x) => x.account_id === args!.accountId)!;
        if (typeof args!.label === "string") a.label = args!.label.trim() || null;
        if (typeof args!.enabled === "boolean") a.enabled = args!.enabled;
      }
      if (cmd === "google_disconnect") accounts = accounts.filter((a) => a.account_id !== args!.accountId);
      const listed = { accounts: accounts.map((a) => ({ ...a })) };
      return (cmd === "google_status" && configured !== undefined ? { configured, ...listed } : listed) as T;
    });
  });
  const open = async () => {
    openSettings("connections");
    await settle();
  };

  it("is its own section, reads the Google status and draws the card", async () => {
    await open();
    expect(document.getElementById("settingsHeading")!.textContent).toBe("Connections");
    const tabs = [...document.querySelectorAll<HTMLElement>("#modal .settings-tab")].map((t) => t.dataset.section);
    expect(tabs.indexOf("connections")).toBeLessThan(tabs.indexOf("security"));
    expect(calls.map((c) => c.cmd)).toContain("google_status");
    expect(card().querySelector("h4")!.textContent).toBe("Google — Calendar & Gmail");
    expect(card().querySelector(".card-status")!.textContent).toBe("Not connected");
    expect(card().textContent).toContain(googleDescription(0));
    expect(card().querySelector('[data-act="connect"]')!.textContent).toBe("Connect Google");
    expect(card().querySelector(".note")!.textContent).toBe(GOOGLE_NOTE);
    closeDialog();
  });

  // A build without a Google client offers no sign-in that can only fail,
  // yet still lets a stored account be disconnected.
  it.each([
    [true, 0],
    [false, 0],
    [false, 1],
  ])("with configured %s and %i accounts, offers the sign-in only when it can work", async (isConfigured, n) => {
    configured = isConfigured;
    if (n) accounts = [account("ada@example.com")];
    await open();
    expect(card().querySelector('[data-act="connect"]') !== null).toBe(isConfigured);
    expect(card().textContent!.includes(GOOGLE_UNAVAILABLE)).toBe(!isConfigured);
    expect(card().querySelectorAll('[data-act="disconnect"]').length).toBe(n);
    closeDialog();
  });

  // One card's failed status is said in its place; the others are drawn.
  it.each([
    ["google_status", "google", "your Google accounts"],
    ["microsoft_status", "microsoft", "your Microsoft accounts"],
    ["notion_status", "notion", "your Notion connection"],
  ])("a failed %s is said in its card's place, and the other cards are drawn", async (cmd, id, name) => {
    fail[cmd] = "The store is locked.";
    await open();
    const failed = panel().querySelector<HTMLElement>(`[data-card-failed="${id}"]`)!;
    expect(failed.textContent).toContain(`Quenmoor couldn’t read ${name}: The store is locked.`);
    expect(panel().querySelector('[data-card="web-research"]')).not.toBeNull();
    if (id !== "google") expect(card()).not.toBeNull();
    // Try again reads the statuses again and draws the card once they answer.
    delete fail[cmd];
    const before = calls.filter((c) => c.cmd === cmd).length;
    failed.querySelector<HTMLButtonElement>('[data-act="retry-card"]')!.click();
    await settle();
    expect(calls.filter((c) => c.cmd === cmd).length).toBe(before + 1);
    expect(panel().querySelector(`[data-card-failed="${id}"]`)).toBeNull();
    closeDialog();
  });

  it.each([
    ["one on", [account("ada@example.com")], "Connected", 1],
    ["one off", [account("ada@example.com", { enabled: false })], "Turned off", 1],
    ["two, one on", [account("ada@example.com"), account("bob@example.com", { enabled: false })], "1 of 2 on", 2],
  ] as [string, Acct[], string, number][])("shows %s with its status and description", async (_, list, status, n) => {
    accounts = list;
    await open();
    expect(card().querySelector(".card-status")!.textContent).toBe(status);
    expect(card().textContent).toContain(googleDescription(n));
    expect(card().querySelectorAll("li.account")).toHaveLength(n);
    expect(card().querySelector('[data-act="connect"]')!.textContent).toBe("Add another Google account");
    closeDialog();
  });

  it("shares one scope list when the sets agree and lists each otherwise", async () => {
    accounts = [account("ada@example.com")];
    await open();
    const heads = () => [...card().querySelectorAll(".scopes-head")].map((h) => h.textContent);
    expect(heads()).toEqual(["Quenmoor can"]);
    expect([...card().querySelectorAll(".scopes li")].map((l) => l.textContent)).toEqual([
      "See events on your calendar",
      "Add calendar events (each one pauses for your approval)",
      "Read your email",
      "Write email drafts, and send email once you approve each message",
      "Organise your email into labels and archive it (each batch pauses for your approval; nothing is deleted)",
    ]);
    closeDialog();
    accounts = [account("ada@example.com"), account("bob@example.com", { scopes: [...all].reverse() })];
    await open();
    expect(heads()).toEqual(["For each account, Quenmoor can"]);
    closeDialog();
    accounts = [account("ada@example.com"), account("bob@example.com", { scopes: all.slice(0, 4) })];
    await open();
    expect(heads()).toEqual(["Quenmoor can", "Quenmoor can"]);
    // Only the account without organising offers to reconnect.
    const notes = [...card().querySelectorAll("li.account")].map((r) => r.querySelector(".account-note")?.textContent ?? "");
    expect(notes[0]).toBe("");
    expect(notes[1]).toContain("Reconnect to let Quenmoor organise this mailbox into labels and archive email.");
    closeDialog();
  });

  it("describes unknown scopes as they are", () => {
    expect(describeGoogleScope("https://example.com/x")).toBe("https://example.com/x");
    expect(describeGoogleScope(GOOGLE_SCOPE_PREFIX + "drive")).toBe(GOOGLE_SCOPE_PREFIX + "drive");
  });

  it("commits a label on change, not a change of spaces, and Escape restores it", async () => {
    accounts = [account("ada@example.com", { label: "Work" })];
    await open();
    const field = card().querySelector<HTMLInputElement>('[data-act="label"]')!;
    expect(field.maxLength).toBe(40);
    expect(field.placeholder).toBe("Add a label, e.g. Work");
    field.value = "  Work ";
    field.dispatchEvent(new Event("change"));
    await settle();
    expect(calls.filter((c) => c.cmd === "connection_update")).toHaveLength(0);
    expect(field.value).toBe("Work");
    field.value = "Home  ";
    field.dispatchEvent(new Event("change"));
    await settle();
    expect(calls.filter((c) => c.cmd === "connection_update").map((c) => c.args)).toEqual([
      { provider: "google", accountId: "ada@example.com", label: "Home  ", enabled: null },
    ]);
    expect(field.value).toBe("Home");
    field.value = "Typed";
    field.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" }));
    expect(field.value).toBe("Home");
    fail.connection_update = "a label can be at most 40 characters";
    field.value = "Other";
    field.dispatchEvent(new Event("change"));
    await settle();
    expect(field.value).toBe("Home");
    closeDialog();
  });

  it("switches an account and draws the section again", async () => {
    accounts = [account("ada@example.com")];
    await open();
    const toggle = card().querySelector<HTMLInputElement>('[data-act="toggle"]')!;
    expect(toggle.title).toBe("Quenmoor can use this account");
    toggle.checked = false;
    toggle.dispatchEvent(new Event("change"));
    await settle();
    expect(calls.find((c) => c.cmd === "connection_update")!.args).toEqual({ provider: "google", accountId: "ada@example.com", label: null, enabled: false });
    expect(card().querySelector(".card-status")!.textContent).toBe("Turned off");
    expect(card().querySelector<HTMLInputElement>('[data-act="toggle"]')!.title).toBe("Turned off: Quenmoor won't use this account");
    closeDialog();
  });

  it("is busy while the browser sign-in runs, then draws again, reopening Settings", async () => {
    let release: () => void = () => {};
    held = new Promise<void>((r) => (release = r));
    await open();
    const button = card().querySelector<HTMLButtonElement>('[data-act="connect"]')!;
    button.click();
    expect(button.disabled).toBe(true);
    expect(button.textContent).toBe("Finish signing in from your browser…");
    expect(button.querySelector(".spinner")).not.toBeNull();
    closeDialog();
    accounts = [account("ada@example.com")];
    release();
    await settle();
    expect(document.getElementById("settingsHeading")!.textContent).toBe("Connections");
    expect(card().querySelector(".card-status")!.textContent).toBe("Connected");
    closeDialog();
  });

  it("words the disconnect dialog for one, two and more accounts", () => {
    const ada = account("ada@example.com", { label: "Work" });
    expect(disconnectText(ada, 1)).toBe("Quenmoor will stop reading Calendar and Gmail for ada@example.com (Work) and remove its sign-in token from your keychain. You can reconnect at any time.");
    expect(disconnectText({ ...ada, label: null }, 2)).toBe("Quenmoor will stop reading Calendar and Gmail for ada@example.com and remove its sign-in token from your keychain. Your other Google account stays connected. You can reconnect at any time.");
    expect(disconnectText(ada, 3)).toContain(" Your other Google accounts stay connected. You can reconnect at any time.");
  });

  it("disconnects from a stacked dialog and draws the section again", async () => {
    accounts = [account("ada@example.com"), account("bob@example.com")];
    await open();
    card().querySelector<HTMLButtonElement>('li.account [data-act="disconnect"]')!.click();
    const dialog = document.getElementById("stackedModal")!;
    expect(dialog.querySelector("h2")!.textContent).toBe("Disconnect ada@example.com?");
    const confirm = dialog.querySelector<HTMLButtonElement>('[data-act="confirm"]')!;
    confirm.click();
    expect(confirm.textContent).toBe("Disconnecting…");
    await settle();
    expect(calls.find((c) => c.cmd === "google_disconnect")!.args).toEqual({ accountId: "ada@example.com" });
    expect(card().querySelectorAll("li.account")).toHaveLength(1);
    expect(card().querySelector(".card-status")!.textContent).toBe("Connected");
    closeDialog();
  });
});
