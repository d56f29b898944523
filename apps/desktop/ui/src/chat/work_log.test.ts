// The work log's rows for the mail, calendar and browser steps, a row drawn
// again for the accounts its result acted for, the web research offer in a
// reopened chat, and the files a drawn chat refers to.
import { beforeEach, describe, expect, it } from "vitest";
import { app } from "../app/app";
import { navigation } from "../app/navigation";
import { readProject } from "../app/model";
import { newChat, showChat } from "./chat_view";
import { drawHistory } from "./history";
import type { StreamRecord } from "./consumer";
import { freshPage } from "./test_page";
import { toolHeading } from "./tools";
import { drawToolCall, drawToolResult, setStatus } from "./transcript";

describe("tool headings", () => {
  const cases: { name: string; args: Record<string, unknown>; heading: string; detail: string }[] = [
    {
      name: "email_search",
      args: { text: "invoice", from: "ana@example.com", folder: "Inbox", unread: true, has_attachment: true, starred: false },
      heading: "Searching your email",
      detail: "invoice, from ana@example.com, in Inbox, unread, with attachments",
    },
    { name: "email_search", args: { subject: "Lease", starred: true, account: "all" }, heading: "Searching your email", detail: "subject Lease, starred · all accounts" },
    {
      name: "email_organise",
      args: { thread_ids: ["a", "b"], move_to: "Clients", archive: true, mark: "read", star: false, add_tags: ["urgent"], remove_tags: ["later"] },
      heading: "Organising your email",
      detail: "2 threads → Clients, archived, read, unstarred, urgent, not later",
    },
    { name: "email_save_attachments", args: { attachments: [1, 2, 3] }, heading: "Saving email attachments", detail: "3 attachments" },
    // The query is a pattern: shown in words, never as its raw syntax.
    { name: "search_files", args: { query: "\\$[0-9]|January|Friday" }, heading: "Searching project files", detail: "“$” then a digit, “January” or “Friday”" },
    { name: "search_files", args: { query: "deposit" }, heading: "Searching project files", detail: "deposit" },
    { name: "calendar_create_event", args: { summary: "Site visit", account: "ana@example.com" }, heading: "Adding a calendar event", detail: "Site visit · ana@example.com (unknown account)" },
    { name: "gmail_send_email", args: { subject: "Hi", account: "ana@gmail.com" }, heading: "Gmail send email", detail: "Hi · ana@gmail.com (Google)" },
    { name: "browser_open", args: { url: "https://www.example.com/a", new_tab: true }, heading: "Opening example.com in a new tab", detail: "https://www.example.com/a" },
    { name: "browser_open", args: { url: "not a url", new_tab: "yes" }, heading: "Opening a website", detail: "not a url" },
    { name: "browser_switch_tab", args: { tab: "t2" }, heading: "Switching tabs", detail: "" },
    { name: "browser_close_tab", args: { tab: "t2" }, heading: "Closing a tab", detail: "" },
    { name: "browser_request_user", args: { reason: "Sign in, please" }, heading: "Handing the browser to you", detail: "Sign in, please" },
  ];
  for (const c of cases)
    it(`${c.name} ${JSON.stringify(c.args)}`, () => expect(toolHeading(c.name, c.args)).toEqual({ heading: c.heading, detail: c.detail }));

  it("names a connected account the call names by its address and provider", () => {
    app.connected.google = [
      { account_id: "Ana@Gmail.com", email: "Ana@Gmail.com", label: "Home", enabled: true, scopes: [] },
      { account_id: "bo@example.com", email: "bo@example.com", label: null, enabled: true, scopes: [] },
    ];
    app.connected.microsoft = [{ account_id: "m-1", email: "dee@example.org", label: "Office", enabled: true, scopes: [] }];
    try {
      expect(toolHeading("gmail_send_email", { subject: "Hi", account: "ana@gmail.com" }).detail).toBe("Hi · Ana@Gmail.com (Google)");
      expect(toolHeading("calendar_list_events", { account: "BO@example.com" }).detail).toBe("bo@example.com (Google)");
      expect(toolHeading("email_send", { subject: "Hi", account: "DEE@example.org" }).detail).toBe("Hi · dee@example.org (Microsoft)");
      expect(toolHeading("gmail_send_email", { subject: "Hi", account: "cy@example.com" }).detail).toBe("Hi · cy@example.com (Google)");
      expect(toolHeading("email_send", { subject: "Hi", account: "cy@example.com" }).detail).toBe("Hi · cy@example.com (unknown account)");
    } finally {
      app.connected.google = [];
      app.connected.microsoft = [];
    }
  });

  // A tab is named by its id; the heading is its title as the pane shows it.
  it.each([
    ["browser_switch_tab", "Quarterly report", "Switching to Quarterly report"],
    ["browser_close_tab", "Quarterly report", "Closing Quarterly report"],
    ["browser_switch_tab", "x".repeat(100), `Switching to ${"x".repeat(79)}…`],
    ["browser_close_tab", null, "Closing a tab"],
    ["browser_switch_tab", null, "Switching tabs"],
  ])("%s of a tab titled %s", (name, title, heading) => {
    const was = navigation.browserTabLabel;
    navigation.browserTabLabel = (id) => (id === "t2" ? title : null);
    try {
      expect(toolHeading(name, { tab: "t2" })).toEqual({ heading, detail: "" });
    } finally {
      navigation.browserTabLabel = was;
    }
  });
});

describe("the work log", () => {
  beforeEach(freshPage);

  it("names the account a result acted for, or all of them", () => {
    const chat = newChat("p1");
    showChat(chat);
    drawToolCall(chat, { type: "tool_call", id: "c1", name: "email_search", args: { text: "lease" } }, false);
    drawToolCall(chat, { type: "tool_call", id: "c2", name: "email_search", args: { text: "rent" } }, false);
    const one = { provider: "google", account_id: "1", email: "ana@example.com", label: "Work" };
    drawToolResult(chat, { type: "tool_result", id: "c1", ok: true, content: { acted_for: [one] } }, false);
    drawToolResult(chat, { type: "tool_result", id: "c2", ok: true, content: { acted_for: [one, { ...one, label: "", email: "b@example.com" }] } }, false);
    const rows = Array.from(chat.container.querySelectorAll<HTMLElement>(".work-row"));
    expect(rows.map((r) => r.querySelector(".work-detail")?.textContent)).toEqual(["lease · Work", "rent · all accounts"]);
    expect(rows[0].title).toBe("Searching your email — lease · Work");
  });

  it("says what the typing indicator is waiting for", () => {
    const chat = newChat("p1");
    setStatus(chat, "Working with your project");
    expect(chat.liveStatus!.querySelector(".typing")!.getAttribute("aria-label")).toBe("Quenmoor is responding");
    setStatus(chat, "Quenmoor is continuing after your decision", "Quenmoor is continuing after your decision");
    expect(chat.liveStatus!.querySelector(".typing")!.getAttribute("aria-label")).toBe("Quenmoor is continuing after your decision");
  });
});

describe("a chat drawn from the store", () => {
  beforeEach(freshPage);
  let seq = 0;
  const rec = (event: Record<string, unknown>): StreamRecord => ({ seq: ++seq, ts: "2026-01-01T00:00:00Z", event: event as StreamRecord["event"] });

  it("offers web research again where a result found it off", () => {
    const chat = newChat("p1");
    showChat(chat);
    drawHistory(chat, [
      rec({ type: "user_message", text: "Search the web for the zoning rules" }),
      rec({ type: "tool_call", id: "w1", name: "request_web_research", args: { reason: "zoning" } }),
      rec({ type: "tool_result", id: "w1", ok: true, content: { web_research: "off" } }),
      rec({ type: "turn_ended", reason: "complete" }),
    ]);
    expect(chat.container.textContent).toContain("Turn on web research?");
  });

  it("refers to the files its records and texts name", () => {
    app.entries = [
      {
        kind: "opened",
        project: readProject({ root: "/home/u/Quenmoor/Acme", title: "Acme", config: { id: "p1" }, folders: [], files: ["report.pdf", "drafts/plan.md", "other.txt"] }),
        chats: [],
        loadCounter: 0,
      },
    ];
    const chat = newChat("p1");
    showChat(chat);
    drawHistory(chat, [
      rec({ type: "user_message", text: "Summarise Report.pdf" }),
      rec({ type: "tool_call", id: "r1", name: "read_file", args: { path: "drafts/plan.md" } }),
      rec({ type: "assistant_text", text: "Done; see oth" }),
      rec({ type: "assistant_text", text: "er.txt too." }),
    ]);
    expect([...chat.fileRefs].sort()).toEqual(["drafts/plan.md", "other.txt", "report.pdf"]);
  });
});
