import { describe, expect, it } from "vitest";
import { dataAge, dataAsOfText, layoutWords, readLayoutResult } from "./dashboard_text";

describe("the data's age", () => {
  const now = new Date(2026, 11, 17, 9, 30);
  const at = (y: number, m: number, d: number, h = 12) => new Date(y, m - 1, d, h);
  it.each([
    [at(2026, 12, 17, 0), "today"],
    [at(2026, 12, 17, 23), "today"],
    [at(2026, 12, 16, 23), "yesterday"],
    [at(2026, 12, 15), "2 days ago"],
    [at(2026, 10, 19), "59 days ago"],
    [at(2026, 10, 18), "2 months ago"],
    [at(2026, 6, 17), "6 months ago"],
    [at(2025, 1, 7), "23 months ago"],
    [at(2024, 12, 17), "2 years ago"],
    [at(2016, 12, 17), "10 years ago"],
    // A clock that went back counts as today.
    [at(2026, 12, 20), "today"],
  ])("%s is %s", (then, words) => {
    expect(dataAge(then, now)).toBe(words);
  });

  it("counts calendar days, not 24-hour spans", () => {
    expect(dataAge(new Date(2026, 11, 16, 23, 59), new Date(2026, 11, 17, 0, 1))).toBe("yesterday");
  });

  it("is worded after the folder, or left out when unknown or unreadable", () => {
    const asOf = new Date(2026, 2, 3, 10).toISOString();
    expect(dataAsOfText(asOf, new Date(2026, 2, 5, 8))).toBe(" · Data as of 3 Mar 2026 (2 days ago)");
    expect(dataAsOfText(null)).toBe("");
    expect(dataAsOfText("soon")).toBe("");
    expect(dataAsOfText(42)).toBe("");
  });
});

describe("the layout area's words", () => {
  it.each([
    [{ checked: true, publishable: true, message: "m", blocking: [], warnings: [] }, "Layout checked. Nothing scrolls sideways on a phone, tablet or desktop.", []],
    [{ checked: false, publishable: false, message: "The layout check couldn't run (x).", blocking: [], warnings: [] }, "Layout not checked. The layout check couldn't run (x).", []],
    [{ checked: true, publishable: false, message: "measured badly", blocking: [], warnings: [] }, "Layout not checked. measured badly", []],
    [
      { checked: true, publishable: false, message: "m", blocking: [{ width: 375, selector: "div.wide", detail: "is 500 px wide" }], warnings: [] },
      "Layout check failed: content is wider than the screen. Ask Quenmoor to fix it.",
      ["375 px div.wide is 500 px wide"],
    ],
  ])("%#", (result, headline, lines) => {
    const words = layoutWords(readLayoutResult(result));
    expect(words.headline).toBe(headline);
    expect(words.lines).toEqual(lines);
    expect(words.warningsLabel).toBeNull();
  });

  it("counts the warnings under one disclosure", () => {
    const one = { width: 375, selector: "p", detail: "text is 12 px" };
    expect(layoutWords(readLayoutResult({ checked: true, publishable: true, warnings: [one] })).warningsLabel).toBe("1 warning");
    const two = layoutWords(readLayoutResult({ checked: true, publishable: true, warnings: [one, { ...one, selector: "button" }] }));
    expect(two.warningsLabel).toBe("2 warnings");
    expect(two.warnings).toEqual(["375 px p text is 12 px", "375 px button text is 12 px"]);
  });

  it("reads whatever came as a result that says it wasn't checked", () => {
    for (const v of [null, "x", 3, [], { checked: "yes", publishable: 1, blocking: "all" }]) {
      const words = layoutWords(readLayoutResult(v));
      expect(words.headline).toBe("Layout not checked.");
      expect(words.lines).toEqual([]);
    }
  });
});
