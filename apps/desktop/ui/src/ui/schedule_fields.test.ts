// @vitest-environment jsdom
import { beforeEach, describe, expect, it } from "vitest";
import type { Schedule } from "../lib/schedule";
import { bindScheduleFields, readScheduleFields, scheduleFieldsMarkup } from "./schedule_fields";

let root: HTMLElement;
function draw(s: Schedule | null, noRepeat: string | null = "Manual") {
  root = document.createElement("div");
  root.innerHTML = scheduleFieldsMarkup(s, noRepeat).text;
  document.body.replaceChildren(root);
  bindScheduleFields(root);
}
const shown = () => Array.from(root.querySelectorAll<HTMLElement>("[data-for]")).filter((e) => !e.hidden).map((e) => e.dataset.for);
const set = (k: string, v: string) => {
  const el = root.querySelector<HTMLInputElement | HTMLSelectElement>(`[data-sched="${k}"]`)!;
  el.value = v;
  el.dispatchEvent(new Event("change", { bubbles: true }));
};

beforeEach(() => draw(null));

describe("the schedule fields", () => {
  it.each([
    ["", []],
    ["hourly", ["minute"]],
    ["daily", ["time"]],
    ["weekdays", ["time"]],
    ["weekly", ["time", "days"]],
    ["monthly", ["time", "day"]],
  ])("repeat %s shows %j", (kind, inputs) => {
    set("kind", kind);
    expect(shown()).toEqual(inputs);
  });

  it.each([
    [null, "", null],
    [{ kind: "weekly", time: "08:15", days: ["Tue", "Sat"] }, "weekly", { kind: "weekly", time: "08:15", days: ["Tue", "Sat"] }],
    [{ kind: "monthly", time: "08:15", day: 12 }, "monthly", { kind: "monthly", time: "08:15", day: 12 }],
  ] as [Schedule | null, string, Schedule | null][])("drawn from %j, choose %s and read back", (s, kind, read) => {
    draw(s);
    expect(root.querySelector<HTMLSelectElement>('[data-sched="kind"]')!.value).toBe(kind);
    expect(readScheduleFields(root)).toEqual(read);
  });

  it.each([
    ["hourly", "minute", "x", { kind: "hourly", minute: 0 }],
    ["hourly", "minute", "75", { kind: "hourly", minute: 59 }],
    ["hourly", "minute", "-3", { kind: "hourly", minute: 0 }],
    ["monthly", "day", "0", { kind: "monthly", time: "07:00", day: 1 }],
    ["monthly", "day", "40", { kind: "monthly", time: "07:00", day: 31 }],
    ["monthly", "day", "", { kind: "monthly", time: "07:00", day: 1 }],
    ["daily", "time", "", { kind: "daily", time: "07:00" }],
  ])("%s with %s %j reads as %j", (kind, field, value, read) => {
    set("kind", kind);
    const input = root.querySelector<HTMLInputElement>(`[data-sched="${field}"]`)!;
    // The browser keeps a number field's text as typed; reading must not trust it.
    Object.defineProperty(input, "value", { value, configurable: true });
    expect(readScheduleFields(root)).toEqual(read);
  });

  it("a week with no day ticked reads with an empty day list, Mon first when drawn", () => {
    set("kind", "weekly");
    expect(readScheduleFields(root)).toEqual({ kind: "weekly", time: "07:00", days: ["Mon"] });
    root.querySelector<HTMLInputElement>('[data-sched-day="Mon"]')!.checked = false;
    expect(readScheduleFields(root)).toEqual({ kind: "weekly", time: "07:00", days: [] });
  });

  it("without a no-repeat choice the first kind is chosen", () => {
    draw(null, null);
    expect(Array.from(root.querySelectorAll("option")).map((o) => o.textContent)).toEqual(["Every hour", "Every day", "Weekdays", "Every week", "Every month"]);
    expect(readScheduleFields(root)).toEqual({ kind: "daily", time: "07:00" });
  });
});
