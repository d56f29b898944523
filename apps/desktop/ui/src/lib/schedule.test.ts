import { describe, expect, it } from "vitest";
import { lastRunText, ordinal, readSchedule, scheduleText, slashName, summaryText, type Schedule } from "./schedule";

describe("schedule wordings", () => {
  it.each<[Schedule, string, string]>([
    [{ kind: "hourly", minute: 0 }, "Every hour, on the hour", "Every hour, on the hour"],
    [{ kind: "hourly", minute: 5 }, "Every hour at 5 past", "Every hour at 5 past"],
    [{ kind: "daily", time: "07:00" }, "Every day at 7:00", "Every day at 7:00 AM"],
    [{ kind: "weekdays", time: "18:30" }, "Weekdays at 18:30", "Weekdays at 6:30 PM"],
    [{ kind: "weekly", time: "09:05", days: ["Sun", "Mon", "Wed"] }, "Every Mon, Wed, Sun at 9:05", "Every Mon, Wed, Sun at 9:05 AM"],
    [{ kind: "monthly", time: "00:00", day: 22 }, "Monthly on the 22nd at 0:00", "Monthly on the 22nd at 12:00 AM"],
  ])("%j", (s, gb, us) => {
    expect(scheduleText(s, "en-GB")).toBe(gb);
    expect(scheduleText(s, "en-US")).toBe(us);
  });

  it.each([
    [1, "1st"], [2, "2nd"], [3, "3rd"], [4, "4th"], [11, "11th"], [12, "12th"], [13, "13th"],
    [21, "21st"], [22, "22nd"], [23, "23rd"], [31, "31st"],
  ])("day %i is the %s", (n, words) => expect(ordinal(n)).toBe(words));

  it.each([
    [null, true, "Manual"],
    [null, false, "Manual"],
    [{ kind: "daily", time: "07:00" }, true, "Every day at 7:00"],
    [{ kind: "daily", time: "07:00" }, false, "Paused · Every day at 7:00"],
  ] as [Schedule | null, boolean, string][])("summary of %j, enabled %s", (schedule, enabled, words) =>
    expect(summaryText({ schedule, enabled }, "en-GB")).toBe(words),
  );

  it.each([
    [null, "No runs yet"],
    [{ status: "done", started_at: "2026-03-02T09:15:00", scheduled_for: null, reason: null }, "Done Mon 2 Mar, 9:15"],
    [{ status: "blocked", started_at: null, scheduled_for: "2026-03-02T09:15:00", reason: "Waiting for approval" }, "Needs you Mon 2 Mar, 9:15 · Waiting for approval"],
    [{ status: "nothing_new", started_at: "not a time", scheduled_for: null, reason: null }, "Nothing new"],
  ])("last run %j", (run, words) => expect(lastRunText(run, "en-GB")).toBe(words));
});

describe("a schedule from the core", () => {
  it.each([
    [{ kind: "hourly", minute: 75 }, { kind: "hourly", minute: 59 }],
    [{ kind: "weekly", time: "07:00", days: ["Sun", "Fri", "Mon", "Funday", 3] }, { kind: "weekly", time: "07:00", days: ["Mon", "Fri", "Sun"] }],
    [{ kind: "monthly", time: "07:00", day: 40 }, { kind: "monthly", time: "07:00", day: 31 }],
    [{ kind: "daily", time: "25:00" }, null],
    [{ kind: "daily", time: "<b>7</b>" }, null],
    [{ kind: "yearly", time: "07:00" }, null],
    ["daily", null],
    [null, null],
  ])("%j reads as %j", (raw, read) => expect(readSchedule(raw)).toEqual(read));
});

describe("slash names", () => {
  it.each([
    ["Morning inbox — triage!", "morning-inbox-triage"],
    ["  Weekly report  ", "weekly-report"],
    ["!!! ??? —", ""],
    ["Q3 2026 numbers", "q3-2026-numbers"],
    ["é".repeat(100), ""],
    ["Résumé review ".repeat(8), "r-sum-review-".repeat(8).replace(/-$/, "")],
  ])("%s → %s", (name, slash) => expect(slashName(name)).toBe(slash));
});
