// Which of the core's notices a place shows, and how each reads.
import { describe, expect, it } from "vitest";
import { MAX_NOTICES, noticeText, noticesFor, readNotices } from "./notices";

const at = "2026-03-02T12:05:00Z";
const n = (kind: string, seen = false, when = at) => ({ kind, at: when, seen });

describe("the notices of a place", () => {
  it.each([
    ["none", [], "tasks", []],
    ["another place's kind", [n("connections_reset")], "tasks", []],
    ["an unknown kind", [n("signed_out"), n("whatever")], "tasks", []],
    ["a seen one", [n("scheduled_run_not_started", true)], "tasks", []],
    ["the connections' one", [n("connections_reset")], "connections", ["connections_reset@" + at]],
    [
      "the last of each kind, the first kind last",
      [n("scheduled_run_not_started", false, "a"), n("scheduled_run_not_recorded", false, "b"), n("scheduled_run_not_started", false, "c")],
      "tasks",
      ["scheduled_run_not_recorded@b", "scheduled_run_not_started@c"],
    ],
    ["an unseen one after a seen one of its kind", [n("scheduled_run_not_recorded", true, "a"), n("scheduled_run_not_recorded", false, "b")], "tasks", ["scheduled_run_not_recorded@b"]],
  ] as const)("%s", (_, list, place, want) => {
    expect(noticesFor(place, [...list]).map((x) => `${x.kind}@${x.at}`)).toEqual(want);
  });

  it.each([
    ["not a list", { kind: "connections_reset" }, 0],
    ["entries not objects or with no kind", [null, 3, "x", { at }, { kind: 7 }], 0],
    ["a kind past its length", [{ kind: "k".repeat(65), at, seen: false }], 0],
    ["too many", Array.from({ length: MAX_NOTICES + 10 }, () => n("connections_reset")), MAX_NOTICES],
  ])("reading %s", (_, v, count) => {
    expect(readNotices(v)).toHaveLength(count);
  });

  it.each([
    ["connections_reset", /^Quenmoor couldn't read its list of connected accounts on Mon,? 2 Mar, .+, so the list was reset\. Connect your accounts again to use them\.$/],
    ["scheduled_run_not_started", /^A scheduled run couldn't start on Mon,? 2 Mar, .+\. If it keeps happening, copy the diagnostics from Settings › About & updates and email support\.$/],
    ["scheduled_run_not_recorded", /^A scheduled run ended on Mon,? 2 Mar, .+, but Quenmoor couldn't record how, so its history may be missing it\.$/],
  ])("%s reads", (kind, want) => {
    expect(noticeText(n(kind), "en-GB")).toMatch(want);
  });
});
