// The billing buttons: the checkout, or the portal when the checkout is
// refused as a bad request, then a watch on the account; and the notices
// drawn from the core's word.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { account, currentNotice, drawAccountNotices, noteRefusal, runBilling } from "./account";
import { app } from "./app";
import { setInvoke } from "./core";

function core(answers: Record<string, unknown[]>) {
  const calls: string[] = [];
  setInvoke(async <T,>(cmd: string): Promise<T> => {
    calls.push(cmd);
    const next = answers[cmd]?.shift();
    if (next instanceof Error) throw next;
    if (next === undefined) throw new Error(`unexpected ${cmd}`);
    return next as T;
  });
  return calls;
}

beforeEach(() => {
  document.body.innerHTML =
    '<div id="shell"><div id="accountBanner" hidden></div><div id="accountNotice" hidden></div></div><div id="errorToast" hidden></div>';
  app.accountsEnabled = true;
  account.signedIn = true;
  account.me = null;
  account.view = null;
  account.word = null;
  account.watchUntil = 0;
});
afterEach(() => vi.useRealTimers());

describe("billing and notices", () => {
  it("opens the portal when the checkout is refused as a bad request, then watches the account", async () => {
    vi.useFakeTimers();
    const calls = core({
      account_billing_checkout: [new Error('{"code":"bad_request","message":"Already subscribed."}')],
      account_billing_portal: [null],
      account_me: [{ status: "active" }, { status: "active" }],
    });
    const button = document.createElement("button");
    button.textContent = "Subscribe";
    const run = runBilling("checkout", button);
    expect(button.textContent).toBe("Opening Stripe…");
    expect(button.disabled).toBe(true);
    await run;
    expect(calls).toEqual(["account_billing_checkout", "account_billing_portal"]);
    expect(button.textContent).toBe("Subscribe");
    expect(button.disabled).toBe(false);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(calls.filter((c) => c === "account_me").length).toBe(2);
  });

  it("a refusal other than a bad request is worded in the toast and opens nothing else", async () => {
    const calls = core({ account_billing_checkout: [new Error('{"code":"network","message":"x"}')] });
    await runBilling("checkout", null);
    expect(calls).toEqual(["account_billing_checkout"]);
    expect(document.getElementById("errorToast")!.textContent).toBe("Quenmoor can't reach its servers. Check your internet connection and try again.");
  });

  it("a blocking refusal shows the composer's notice at once, and removal the banner", () => {
    core({});
    noteRefusal(new Error('{"code":"limit_reached","message":"m"}'));
    expect(currentNotice()?.title).toBe("Monthly limit reached.");
    expect(document.getElementById("accountNotice")!.hidden).toBe(false);
    expect(document.getElementById("accountBanner")!.hidden).toBe(true);
    account.word = "removed";
    drawAccountNotices();
    expect(document.getElementById("accountBanner")!.textContent).toContain("You've been removed from your organisation.");
    expect(document.getElementById("accountNotice")!.textContent).toContain("Read-only.");
    expect(document.getElementById("shell")!.classList.contains("account-readonly")).toBe(true);
    app.accountsEnabled = false;
    drawAccountNotices();
    expect(document.getElementById("accountNotice")!.hidden).toBe(true);
    expect(document.getElementById("accountBanner")!.hidden).toBe(true);
  });
});
