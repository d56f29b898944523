import { describe, expect, it } from "vitest";
import { cutText, notFinished, reportFrom } from "./layout_report";

const size = { width: 375, height: 812 };
const codePoints = (s: string) => Array.from(s).length;
// Whether a text would read back as UTF-8: no lone surrogate in it.
const wellFormed = (s: string) => !/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/.test(s);

describe("a frame's report", () => {
  it("takes the frame's size, not the posted one, and only lists", () => {
    expect(reportFrom({ width: 400, height: 1, blocking: "x", warnings: { 0: "a", length: 1 } }, size)).toEqual({ width: 375, height: 812, blocking: [], warnings: [] });
  });

  it("keeps the first ten findings of each kind", () => {
    const findings = Array.from({ length: 12 }, (_, i) => ({ selector: `#b${i}`, detail: "wide" }));
    const report = reportFrom({ blocking: findings, warnings: findings }, size);
    expect(report.blocking.map((f) => f.selector)).toEqual(findings.slice(0, 10).map((f) => f.selector));
    expect(report.warnings).toHaveLength(10);
  });

  it("cuts selectors to 200 and details and errors to 300 code points", () => {
    const report = reportFrom({ blocking: [{ selector: "s".repeat(250), detail: "d".repeat(301) }], error: "e".repeat(400) }, size);
    expect(report.blocking[0].selector).toBe("s".repeat(200));
    expect(report.blocking[0].detail).toBe("d".repeat(300));
    expect(report.error).toBe("e".repeat(300));
  });

  it("keeps an emoji whole where it straddles the cut", () => {
    // The emoji's two units are 199 and 200: a cut by units would split it.
    const selector = "a".repeat(199) + "😀" + "b";
    const cut = reportFrom({ blocking: [{ selector, detail: "" }] }, size).blocking[0].selector;
    expect(codePoints(cut)).toBe(200);
    expect(cut).toBe("a".repeat(199) + "😀");
    expect(wellFormed(cut)).toBe(true);
    // Before the cut it counts as one.
    const before = "a".repeat(198) + "😀" + "bcd";
    expect(cutText(before, 200)).toBe("a".repeat(198) + "😀" + "b");
  });

  it("writes a lone surrogate a page posts as U+FFFD", () => {
    const report = reportFrom({ blocking: [{ selector: "a\uD800b", detail: "\uDC00" }], warnings: [{ selector: "x\uDBFF", detail: "" }], error: "\uDFFFend" }, size);
    expect(report.blocking[0]).toEqual({ selector: "a\uFFFDb", detail: "\uFFFD" });
    expect(report.warnings[0].selector).toBe("x\uFFFD");
    expect(report.error).toBe("\uFFFDend");
    expect(JSON.parse(JSON.stringify(report))).toEqual(report);
  });

  it("turns anything that is no text into the empty text and leaves out an empty error", () => {
    const report = reportFrom({ blocking: [null, 3, { selector: 5, detail: { x: 1 } }], error: "" }, size);
    expect(report.blocking).toEqual([
      { selector: "", detail: "" },
      { selector: "", detail: "" },
      { selector: "", detail: "" },
    ]);
    expect("error" in report).toBe(false);
    expect("error" in reportFrom({ error: 12 }, size)).toBe(false);
  });

  it("reports a size without an answer as not finished", () => {
    expect(notFinished(size)).toEqual({ width: 375, height: 812, blocking: [], warnings: [], error: "the page didn't finish loading" });
  });
});
