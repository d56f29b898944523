// The notices a place draws at the top of its container: which, in what
// order, a read that comes back too late, and Dismiss.
import { beforeEach, describe, expect, it } from "vitest";
import { setInvoke } from "./core";
import { showAppNotices } from "./notices";
import { closeDialog } from "../ui/dialog";
import { freshPage } from "../chat/test_page";
import { openSettings } from "../settings/settings";

const settle = async () => {
  for (let i = 0; i < 4; i++) await new Promise((r) => setTimeout(r, 0));
};
const n = (kind: string, at: string, seen = false) => ({ kind, at, seen });

let answers: Record<string, () => unknown>;
let calls: { cmd: string; args?: Record<string, unknown> }[];

beforeEach(() => {
  freshPage();
  closeDialog();
  calls = [];
  answers = {};
  setInvoke(async <T,>(cmd: string, args?: Record<string, unknown>): Promise<T> => {
    calls.push({ cmd, args });
    return (answers[cmd] ? await answers[cmd]() : { accounts: [] }) as T;
  });
});

function container(): HTMLElement {
  const el = document.createElement("div");
  el.innerHTML = "<p class=rest>rest</p>";
  document.body.appendChild(el);
  return el;
}

const D1 = "2026-03-02T09:05:00Z";
const D2 = "2026-03-04T10:00:00Z";

describe("the notices of each place", () => {
  it.each<[string, "connections" | "tasks", ReturnType<typeof n>[], number]>([
    ["connections: duplicates of its kind show the last", "connections", [n("connections_reset", D1), n("connections_reset", D2)], 1],
    ["connections: a seen one is left out", "connections", [n("connections_reset", D1, true)], 0],
    ["connections: the tasks' kinds and unknown ones are left out", "connections", [n("scheduled_run_not_started", D1), n("mystery", D1), n("connections_reset", D1)], 1],
    ["tasks: kinds in reverse order of first appearance", "tasks", [n("scheduled_run_not_started", D1), n("scheduled_run_not_recorded", D1), n("scheduled_run_not_started", D2)], 2],
    ["tasks: the connections' kind and unknown ones are left out", "tasks", [n("connections_reset", D1), n("whatever", D2)], 0],
    ["tasks: a seen last one leaves the unseen earlier one", "tasks", [n("scheduled_run_not_recorded", D1), n("scheduled_run_not_recorded", D2, true)], 1],
  ])("%s", async (_, place, list, count) => {
    answers.app_notices = () => list;
    const el = container();
    await showAppNotices(el, place);
    expect(el.querySelectorAll(".app-notice")).toHaveLength(count);
    // Notices go first, before what the place drew.
    if (count) expect(el.firstElementChild!.classList.contains("app-notice")).toBe(true);
    expect(el.lastElementChild!.className).toBe("rest");
  });

  it("shows the last of each kind, the first kind last, with their dates", async () => {
    answers.app_notices = () => [n("scheduled_run_not_started", D1), n("scheduled_run_not_recorded", D1), n("scheduled_run_not_started", D2)];
    const el = container();
    await showAppNotices(el, "tasks");
    const kinds = Array.from(el.querySelectorAll<HTMLElement>(".app-notice")).map((e) => e.dataset.kind);
    expect(kinds).toEqual(["scheduled_run_not_recorded", "scheduled_run_not_started"]);
    expect(el.querySelectorAll(".app-notice p")[1].textContent).toContain(new Date(D2).toLocaleString(undefined, { weekday: "short" }));
  });

  it("a container taken out of the page before the read returns keeps what it had", async () => {
    answers.app_notices = () => [n("connections_reset", D1)];
    const el = container();
    await showAppNotices(el, "connections");
    let answer: (v: unknown) => void = () => {};
    answers.app_notices = () => new Promise((r) => (answer = r));
    const reading = showAppNotices(el, "connections");
    el.remove();
    answer([]);
    await reading;
    expect(el.querySelectorAll(".app-notice")).toHaveLength(1);
  });

  it("a failed read shows nothing new", async () => {
    answers.app_notices = () => Promise.reject(new Error("The notices could not be read."));
    const el = container();
    await showAppNotices(el, "connections");
    expect(el.querySelectorAll(".app-notice")).toHaveLength(0);
  });
});

describe("the Connections section's notices", () => {
  const top = () => document.querySelector<HTMLElement>("#modal .settings-panel .connections")!;

  it("show at the top, and Dismiss fails, then succeeds", async () => {
    answers.app_notices = () => [n("connections_reset", D1), n("scheduled_run_not_started", D1)];
    let refuse = true;
    answers.app_notices_seen = () => (refuse ? Promise.reject(new Error("The notices could not be saved.")) : null);
    openSettings("connections");
    await settle();
    const notice = () => top().querySelector<HTMLElement>(".connections-notices .app-notice");
    expect(notice()!.dataset.kind).toBe("connections_reset");
    expect(notice()!.querySelector("p")!.textContent).toMatch(/^Quenmoor couldn't read its list of connected accounts on .+, so the list was reset\. Connect your accounts again to use them\.$/);
    expect(top().firstElementChild!.className).toBe("connections-notices");
    const dismiss = () => notice()!.querySelector<HTMLButtonElement>('[data-act="dismiss-notice"]')!;
    dismiss().click();
    expect(dismiss().disabled).toBe(true);
    await settle();
    expect(dismiss().disabled).toBe(false);
    refuse = false;
    dismiss().click();
    await settle();
    expect(notice()).toBeNull();
    expect(calls.filter((c) => c.cmd === "app_notices_seen").map((c) => c.args)).toEqual([{ kinds: ["connections_reset"] }, { kinds: ["connections_reset"] }]);
  });
});
