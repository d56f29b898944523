// Which block of the account applies, in the order the notices are checked,
// from what `account_me` answers and the core's last word.
import { describe, expect, it } from "vitest";
import { accountErrorCode, blockOf, readBlockedWord, readMe } from "./account";

const me = (over: Record<string, unknown> = {}) => readMe({ status: "active", billing: null, effective_limit: null, ...over });

describe("the account's block", () => {
  it.each([
    ["nothing known", null, null, null],
    ["an active account", me(), null, null],
    ["removed", me({ status: "removed" }), null, "removed"],
    ["the word removed over a suspension", me({ account_status: "suspended" }), "removed", "removed"],
    ["suspended", me({ account_status: "suspended", billing: { payment_required: true } }), null, "suspended"],
    ["payment needed", me({ billing: { payment_required: true }, effective_limit: { remaining: { micros: 0, currency: "AUD" } } }), null, "payment"],
    ["a spent limit", me({ effective_limit: { scope: "member", limit: { micros: 5, currency: "AUD" }, remaining: { micros: 0, currency: "AUD" } } }), null, "limit"],
    ["a limit with some left", me({ effective_limit: { remaining: { micros: 1, currency: "AUD" } } }), null, null],
    ["the word limit_reached before Me is read", null, "limit_reached", "limit"],
    ["the word payment_required", me(), "payment_required", "payment"],
  ] as const)("%s", (_, m, word, want) => {
    expect(blockOf(m, word)).toBe(want);
  });

  it.each([
    ["not an object", "x", null],
    ["a list", [], null],
    ["no fields", {}, { status: "active", account_status: null, payment_required: false, limit_spent: false }],
    ["wrong types", { status: 3, billing: "yes", effective_limit: { remaining: "0" } }, { status: "active", account_status: null, payment_required: false, limit_spent: false }],
  ])("Me read from %s", (_, v, want) => {
    expect(readMe(v)).toEqual(want);
  });

  it.each([
    [new Error('{"code":"limit_reached","message":"Monthly limit reached."}'), "limit_reached"],
    [{ code: "unauthenticated", message: "" }, "unauthenticated"],
    ['{"code": 5}', "unknown"],
    ["{not json", "unknown"],
    ["The account service is not in this build.", "unknown"],
    ["{" + " ".repeat(70000) + "}", "unknown"],
    [null, "unknown"],
  ])("a refusal %# reads as %s", (e, code) => {
    expect(accountErrorCode(e)).toBe(code);
  });

  it.each([["removed", "removed"], ["suspended", "suspended"], ["signed_out", null], ["unknown", null], [7, null]])("the word %s", (w, want) => {
    expect(readBlockedWord(w)).toBe(want);
  });
});
