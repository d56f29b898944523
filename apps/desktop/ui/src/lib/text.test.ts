import { describe, expect, it } from "vitest";
import { mailAddress } from "./text";

describe("a mailto: address shown in the link warning", () => {
  it.each([
    ["ann@example.com", "ann@example.com"],
    ["ann%40example.com", "ann@example.com"],
    ["J%C3%B6rg@example.com", "Jörg@example.com"],
    ["ann%E0%A4%A@example.com", "ann%E0%A4%A@example.com"],
    ["100%@example.com", "100%@example.com"],
    ["%C3", "%C3"],
  ])("%s reads as %s", (path, shown) => expect(mailAddress(path)).toBe(shown));
});
