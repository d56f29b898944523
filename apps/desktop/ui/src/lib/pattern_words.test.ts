import { describe, expect, it } from "vitest";
import { patternWords } from "./pattern_words";

describe("a search pattern in words", () => {
  it.each([
    ["a plain word stays as it is", "invoice", "invoice"],
    ["plain words with spaces stay too", "site visit", "site visit"],
    ["alternatives are joined with or", "Monday|Friday", "“Monday” or “Friday”"],
    [
      "the demonstration's details search",
      "\\$[0-9]|January|March|Friday",
      "“$” then a digit, “January”, “March” or “Friday”",
    ],
    ["classes, escapes, anchors and counts", "^Invoice\\s+\\d{3,}\\.pdf$", "“Invoice” then a space then a digit then “.pdf”"],
    ["a bar inside a group or a class separates nothing", "(fee|cost)s?|[|]", "“fee” or “cost” then “s” or one of |"],
    ["any character once, however many dots", "to.*do", "“to” then anything then “do”"],
    ["a negated class", "[^0-9]x", "anything but 0-9 then “x”"],
  ])("%s", (_, pattern, words) => {
    expect(patternWords(pattern)).toBe(words);
  });

  it("never throws on a pattern cut short", () => {
    for (const p of ["\\", "[abc", "(a|b", "a{2", "|", "[]", "()"]) expect(() => patternWords(p)).not.toThrow();
  });
});
