// The dashboard dialog's refresh area on a fake core that answers as the
// core does, with a bridge whose events the cases send.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setInvoke } from "../app/core";
import { navigation } from "../app/navigation";
import { freshPage } from "../chat/test_page";
import { closeDialog } from "../ui/dialog";
import { releaseDashboard } from "./dashboard_preview";
import { readRefreshInfo } from "./dashboard_refresh";
import "./previews";

const TOKEN = "0123456789abcdef0123456789abcdef";
let calls: { cmd: string; args: Record<string, unknown> }[];
let info: Record<string, unknown>;
let previewAsOf: string | null;
let listeners: Map<string, ((p: unknown) => void)[]>;

const settle = async () => {
  for (let i = 0; i < 15; i++) await new Promise((r) => setTimeout(r, 0));
};
const modal = () => document.getElementById("modal")!;
const q = <T extends HTMLElement = HTMLElement>(sel: string) => modal().querySelector<T>(sel);
const text = (el: Element | null) => (el?.textContent ?? "").replace(/\s+/g, " ").trim();
const count = (cmd: string) => calls.filter((c) => c.cmd === cmd).length;
const send = (event: string, payload: unknown) => (listeners.get(event) ?? []).forEach((h) => h(payload));

function task(over: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    task_id: "t-1",
    kind: "dashboard_refresh",
    name: "Refresh Sales",
    prompt: "p",
    schedule: { kind: "daily", time: "09:00" },
    enabled: true,
    shared: false,
    project_id: "p-1",
    project_root: "/home/u/Quenmoor/Acme",
    project_title: "Acme",
    dashboard: "sales",
    next_run: null,
    last_run: null,
    ...over,
  };
}

beforeEach(() => {
  releaseDashboard();
  freshPage();
  closeDialog();
  calls = [];
  previewAsOf = "2026-12-10T08:00:00Z";
  info = { name: "sales", title: "Sales", mode: "recipe", recipe_error: null, data_as_of: previewAsOf, task: null };
  listeners = new Map();
  (window as unknown as { __QM__: unknown }).__QM__ = {
    listen: (event: string, h: (p: unknown) => void) => {
      listeners.set(event, [...(listeners.get(event) ?? []), h]);
      return () => listeners.set(event, (listeners.get(event) ?? []).filter((x) => x !== h));
    },
  };
  setInvoke(async <T,>(cmd: string, args: Record<string, unknown> = {}): Promise<T> => {
    calls.push({ cmd, args });
    if (cmd === "preview_dashboard") {
      const token = TOKEN;
      return { name: "sales", title: "Sales", url: `qmdash://localhost/${token}`, token, bytes: 10, data_as_of: previewAsOf, layout: { checked: true, publishable: true, message: "m", blocking: [], warnings: [] } } as T;
    }
    if (cmd === "dashboard_refresh_info") return structuredClone(info) as T;
    if (cmd === "dashboard_refresh_now") {
      info = { ...info, task: task({ last_run: { run_id: "r-1", status: "queued", origin: "manual", started_at: null, scheduled_for: "2026-12-17T08:00:00Z", reason: null, session_id: null, project_id: "p-1" } }) };
      return "r-1" as T;
    }
    if (cmd === "dashboard_refresh_save") {
      info = { ...info, task: task({ schedule: args.schedule ?? { kind: "daily", time: "07:00" }, enabled: args.schedule !== null }) };
      return structuredClone(info) as T;
    }
    return null as T;
  });
});

afterEach(() => {
  delete (window as unknown as { __QM__?: unknown }).__QM__;
});

async function open() {
  void navigation.previewFile("dashboards/sales/dashboard.html");
  await settle();
}

describe("the refresh area", () => {
  it("words each mode", async () => {
    const cases: [Record<string, unknown>, string][] = [
      [{ mode: "none" }, "Doesn't refresh. This dashboard has no recipe or refresh instructions. Ask Quenmoor to add them so its data can stay current."],
      [{ mode: "recipe" }, "Refreshes by replaying its recipe: the same steps every time, with no AI. Refreshes run on this computer while Quenmoor is open, and only ever change the data, never the layout."],
      [
        { mode: "agent", recipe_error: "step 2 (email_search) failed: no account" },
        "Refreshes with an AI run that can only read its sources and update its data. Anything else waits for your approval in the run's chat. Its recipe didn't work when it was built: step 2 (email_search) failed: no account. Refreshes run on this computer while Quenmoor is open, and only ever change the data, never the layout.",
      ],
    ];
    for (const [over, words] of cases) {
      info = { ...info, ...over };
      await open();
      const area = q(".dashboard-refresh")!;
      expect(text(area.querySelector(".note, .help"))).toBe(words);
      closeDialog();
    }
  });

  it("shows the schedule and last run, Off when switched off, and saves the chosen schedule", async () => {
    info = { ...info, task: task({ enabled: false }) };
    await open();
    expect(text(q(".dashboard-refresh summary"))).toBe("Refresh Off · Not refreshed yet");
    expect(q<HTMLDetailsElement>(".dashboard-refresh-details")!.open).toBe(false);
    expect(q<HTMLSelectElement>('[data-sched="kind"]')!.value).toBe("");
    const kind = q<HTMLSelectElement>('[data-sched="kind"]')!;
    kind.value = "daily";
    kind.dispatchEvent(new Event("change"));
    q<HTMLInputElement>('[data-sched="time"]')!.value = "08:30";
    q<HTMLButtonElement>('[data-act="refresh-save"]')!.click();
    await settle();
    const saved = calls.find((c) => c.cmd === "dashboard_refresh_save")!;
    expect(saved.args).toEqual({ root: "/home/u/Quenmoor/Acme", path: "dashboards/sales/dashboard.html", schedule: { kind: "daily", time: "08:30" } });
    // Redrawn from the information read again, with the disclosure open.
    expect(q<HTMLDetailsElement>(".dashboard-refresh-details")!.open).toBe(true);
    expect(text(q(".dashboard-refresh summary"))).toMatch(/^Refresh Every day at .+ · Not refreshed yet$/);
  });

  it("says Refreshing… while the run waits or runs", async () => {
    await open();
    q<HTMLButtonElement>('[data-act="refresh-now"]')!.click();
    await settle();
    expect(count("dashboard_refresh_now")).toBe(1);
    const button = q<HTMLButtonElement>('[data-act="refresh-now"]')!;
    expect(text(button)).toBe("Refreshing…");
    expect(button.disabled).toBe(true);
  });

  it("redraws on a change to its task, not another's, and reloads when the data is new", async () => {
    info = { ...info, task: task() };
    await open();
    const reads = count("dashboard_refresh_info");
    send("scheduled-tasks-changed", { task_id: "another", project_id: "p-1", session_id: null });
    await settle();
    expect(count("dashboard_refresh_info")).toBe(reads);
    info = { ...info, task: task({ last_run: { run_id: "r-1", status: "running", origin: "manual", started_at: null, scheduled_for: null, reason: null, session_id: null, project_id: "p-1" } }) };
    send("scheduled-tasks-changed", { task_id: "t-1", project_id: "p-1", session_id: null });
    await settle();
    expect(count("dashboard_refresh_info")).toBe(reads + 1);
    expect(text(q('[data-act="refresh-now"]'))).toBe("Refreshing…");
    expect(count("preview_dashboard")).toBe(1);
    // New data: the whole preview opens again.
    previewAsOf = "2026-12-17T08:00:05Z";
    info = { ...info, data_as_of: previewAsOf };
    send("scheduled-tasks-changed", { task_id: "t-1", project_id: "p-1", session_id: null });
    await settle();
    expect(count("preview_dashboard")).toBe(2);
  });

  it("redraws without a task for any task's change, and for a change naming none", async () => {
    await open();
    const reads = count("dashboard_refresh_info");
    // Its task may be the one just made.
    send("scheduled-tasks-changed", { task_id: "t-new", project_id: "p-1", session_id: null });
    await settle();
    expect(count("dashboard_refresh_info")).toBe(reads + 1);
    info = { ...info, task: task() };
    send("scheduled-tasks-changed", { task_id: "t-new", project_id: "p-1", session_id: null });
    await settle();
    expect(count("dashboard_refresh_info")).toBe(reads + 2);
    send("scheduled-tasks-changed", { task_id: null, project_id: null, session_id: null });
    await settle();
    expect(count("dashboard_refresh_info")).toBe(reads + 3);
    send("scheduled-tasks-changed", { task_id: "t-new", project_id: "p-1", session_id: null });
    await settle();
    expect(count("dashboard_refresh_info")).toBe(reads + 3);
  });

  it("reads hostile information as no refresh", () => {
    expect(readRefreshInfo(null).mode).toBe("none");
    expect(readRefreshInfo({ mode: "other", recipe_error: "x" })).toEqual({ mode: "none", recipeError: null, dataAsOf: null, task: null });
    expect(readRefreshInfo({ mode: "recipe", recipe_error: "e".repeat(5000), task: { task_id: 5 } }).recipeError?.length).toBe(2000);
  });
});
