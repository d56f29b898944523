// The words of the account screens: typed amounts become micros from their
// digits, money in the user's locale, refusals worded, the address check and
// the members' order.
import { describe, expect, it } from "vitest";
import { accountErrorText, adminsText, avatarInitials, codeSentText, moneyText, orderMembers, parseAmount, readAccountError, signInErrorText, validAddress } from "./account_text";

describe("account words", () => {
  it.each([
    ["1,234.5", 1_234_500_000],
    ["$50", 50_000_000],
    ["A$ 49.50", 49_500_000],
    ["49.5", 49_500_000],
    [".5", 500_000],
    ["0", 0],
    ["1 000", 1_000_000_000],
    ["0.29", 290_000],
    ["1.234", null],
    ["abc", null],
    ["", null],
    ["1.2.3", null],
    ["-5", 5_000_000],
    ["5.", null],
    ["99999999999999999999", null],
  ])("the amount %s", (typed, micros) => {
    expect(parseAmount(typed)).toBe(micros);
  });

  it("reads 0.29 without the floating-point slip of 0.29 × 100", () => {
    expect(Math.round(0.29 * 100) * 10_000).toBe(290_000);
    expect(parseAmount("4.35")).toBe(4_350_000);
    expect(parseAmount("1.15")).toBe(1_150_000);
  });

  it("writes money with two decimals in the locale", () => {
    expect(moneyText({ micros: 1_234_500_000, currency: "AUD" }, "en-AU")).toBe("$1,234.50");
    expect(moneyText({ micros: -5_000, currency: "AUD" }, "en-AU")).toBe("-$0.01");
    expect(moneyText({ micros: 0, currency: "AUD" }, "en-AU")).toBe("$0.00");
    expect(moneyText(null)).toBe("");
  });

  it.each([
    ["wrong_code", "", "That code isn't right. Check the email we sent and try again."],
    ["code_expired", "x", "That code has expired. Send a new one to keep going."],
    ["new_code_needed", "Your email is confirmed. Send a new code to finish signing in.", "Your email is confirmed. Send a new code to finish signing in."],
    ["new_code_needed", "", "That code can't be used any more. Send a new one to keep going."],
    ["signup_closed", "m", "Quenmoor is invite-only for now. If your organisation uses Quenmoor, ask an admin to invite this email."],
    ["network", "m", "Quenmoor can't reach its servers. Check your internet connection and try again."],
    ["adopted_by_other", "", "This computer's Quenmoor data belongs to another account."],
    ["internal", "Said so.", "Said so."],
    ["unknown", "", "Something went wrong. Try again."],
  ])("the sign-in error %s (%s)", (code, message, text) => {
    expect(signInErrorText({ code, message })).toBe(text);
  });

  it.each([
    ["invite_exists", "b@example.com", "b@example.com already has a pending invite to another organisation."],
    ["invite_exists", undefined, "That email already has a pending invite to another organisation."],
    ["already_member", undefined, "They are already in this organisation."],
    ["last_admin", undefined, "An organisation needs at least one admin. Make someone else an admin first."],
    ["payment_required", undefined, "This account needs a subscription before it can do that."],
  ])("the account error %s", (code, who, text) => {
    expect(accountErrorText({ code, message: "" }, who)).toBe(text);
  });

  it("reads refusals as JSON, anything else as unknown", () => {
    expect(readAccountError(new Error('{"code":"last_admin","message":"Keep one."}'))).toEqual({ code: "last_admin", message: "Keep one." });
    expect(readAccountError("plain words")).toEqual({ code: "unknown", message: "plain words" });
    expect(readAccountError("{broken")).toEqual({ code: "unknown", message: "{broken" });
  });

  it.each([
    ["a@example.com", true],
    ["  a.b@mail.example.com ", true],
    ["a@example", false],
    ["a@.com", false],
    ["a@example.", false],
    ["@example.com", false],
    ["a b@example.com", false],
    ["a@b@example.com", false],
    ["", false],
  ])("the address %s", (text, ok) => {
    expect(validAddress(text)).toBe(ok);
  });

  it("words the code step and the avatar", () => {
    expect(codeSentText(6, "a@example.com")).toBe("We sent a 6-digit code to a@example.com. It can take a minute to arrive.");
    expect(codeSentText(8, "a@example.com")).toBe("We sent an 8-digit code to a@example.com. It can take a minute to arrive.");
    expect(avatarInitials("jane.doe@example.com")).toBe("JD");
    expect(avatarInitials("sam@example.com")).toBe("SA");
    expect(avatarInitials("@example.com")).toBe("?");
  });

  it("orders members removed last, the user first, then by address", () => {
    const rows = [
      { sub: "r", email: "a@x.com", status: "removed" },
      { sub: "c", email: "c@x.com", status: "active" },
      { sub: "me", email: "z@x.com", status: "active" },
      { sub: "b", email: "b@x.com", status: "active" },
    ];
    expect(orderMembers(rows, "me").map((r) => r.sub)).toEqual(["me", "b", "c", "r"]);
  });

  it("names the other admins as alternatives", () => {
    expect(adminsText(["me@x.com", "a@x.com", "b@x.com", "c@x.com"], "ME@x.com", "en")).toBe("a@x.com, b@x.com, or c@x.com");
    expect(adminsText(["me@x.com"], "me@x.com")).toBe("");
  });
});
