// Which block of the account applies, in the order the notices are checked,
// from what `account_me` answers and the core's last word.
import { describe, expect, it } from "vitest";
import { accountErrorCode, blockedNotice, blockOf, readAccountView, readBlockedWord, readMe } from "./account";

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

describe("the blocked notice", () => {
  const view = (over: Record<string, unknown> = {}) =>
    readAccountView({
      sub: "s",
      email: "me@x.com",
      account_kind: "organisation",
      account_name: "Harbour",
      account_status: "active",
      role: "member",
      status: "active",
      period: "2026-12",
      admins: [{ email: "me@x.com" }, { email: "a@x.com" }, { email: "b@x.com" }],
      invites: [],
      billing: { status: "active", payment_required: false, can_manage: false },
      ...over,
    });

  it("is checked removed, suspended, payment, limit, in that order", () => {
    const all = view({ status: "removed", account_status: "suspended", billing: { status: "unpaid", payment_required: true, can_manage: false } });
    expect(blockedNotice(all, null)?.title).toBe("You've been removed from Harbour.");
    expect(blockedNotice(view({ account_status: "suspended" }), "removed")?.block).toBe("removed");
    expect(blockedNotice(view({ account_status: "suspended", billing: { status: "unpaid", payment_required: true } }), null)?.detail).toBe(
      "Quenmoor can't start new work until it's restored. Ask an admin — a@x.com or b@x.com — about it.",
    );
    expect(blockedNotice(view({ billing: { status: "unpaid", payment_required: true, can_manage: false } }), "limit_reached")?.detail).toBe(
      "Ask an admin — a@x.com or b@x.com — to update the card.",
    );
    expect(blockedNotice(view(), null)).toBeNull();
  });

  it("words each block for whoever may act", () => {
    expect(blockedNotice(null, "suspended")).toEqual({
      block: "suspended",
      title: "Your account is suspended.",
      detail: "Quenmoor can't start new work until it's restored. Contact Quenmoor support at support@quenmoor.com to sort it out.",
      action: null,
    });
    expect(blockedNotice(null, "payment_required")).toEqual({
      block: "payment",
      title: "Quenmoor needs a subscription to keep going.",
      detail: "Open Account to see your billing.",
      action: "portal",
    });
    const cancelled = view({ role: "admin", billing: { status: "cancelled", payment_required: true, can_manage: true } });
    expect(blockedNotice(cancelled, null)?.action).toBe("checkout");
    expect(blockedNotice(null, "limit_reached")).toEqual({ block: "limit", title: "Monthly limit reached.", detail: "You can raise the limit in Account.", action: "account" });
    const spent = view({
      effective_limit: { scope: "member", limit: { micros: 50_000_000, currency: "AUD" }, remaining: { micros: 0, currency: "AUD" } },
    });
    expect(blockedNotice(spent, null, "en-AU")?.detail).toBe("You've used your $50.00 for December 2026. Ask an admin — a@x.com or b@x.com — to raise it.");
    const orgWide = view({ effective_limit: { scope: "account", limit: { micros: 5, currency: "AUD" }, remaining: { micros: -1, currency: "AUD" } } });
    expect(blockedNotice(orgWide, null)?.detail).toBe("The organisation has reached its monthly limit. Ask an admin — a@x.com or b@x.com — to raise it.");
  });
});
