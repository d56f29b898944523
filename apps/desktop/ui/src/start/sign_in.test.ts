// The sign-in screen's steps: the address check, the code boxes that submit
// at the last digit, the error words and the new-code path.
import { beforeEach, describe, expect, it } from "vitest";
import { account } from "../app/account";
import { core } from "./test_core";
import { signInScreen } from "./sign_in";

const settle = async () => {
  for (let i = 0; i < 4; i++) await new Promise((r) => setTimeout(r, 0));
};
const screen = () => document.getElementById("signIn")!;
const submit = async () => {
  screen().querySelector<HTMLButtonElement>("button[type=submit]")!.click();
  await settle();
};
const type = async (id: string, text: string) => {
  const input = document.getElementById(id) as HTMLInputElement;
  input.value = text;
  input.dispatchEvent(new Event("input", { bubbles: true }));
  await settle();
};
const refusal = (code: string, message = "") => new Error(JSON.stringify({ code, message }));

beforeEach(() => {
  document.body.innerHTML = '<div class="shell" id="shell"></div>';
  account.signedIn = false;
  account.startSub = null;
});

describe("sign-in screen", () => {
  it("checks the address, then submits the code at its last digit", async () => {
    const calls = core({
      account_start_sign_in: [{ email: "a@example.com", digits: 8 }],
      account_submit_code: [{ enabled: true, signed_in: true, email: "a@example.com", sub: "s1" }],
      account_me: [refusal("network")],
    });
    const done = signInScreen("email");
    expect((document.getElementById("shell") as HTMLElement & { inert: boolean }).inert).toBe(true);
    await type("signInEmail", "a@example");
    await submit();
    expect(screen().textContent).toContain("Enter your email address, like you@yourcompany.com.");
    expect(calls).toEqual([]);
    await type("signInEmail", "  a@example.com ");
    await submit();
    expect(calls[0]).toEqual({ cmd: "account_start_sign_in", args: { email: "a@example.com" } });
    expect(screen().textContent).toContain("We sent an 8-digit code to a@example.com.");
    expect(screen().querySelectorAll(".code-box").length).toBe(8);
    await type("signInCode", "12 34 56 7x");
    expect(calls.length).toBe(1);
    expect(screen().querySelectorAll(".code-box")[7].classList.contains("next")).toBe(true);
    await type("signInCode", "1234 5678");
    await done;
    expect(calls[1]).toEqual({ cmd: "account_submit_code", args: { code: "12345678" } });
    expect(document.getElementById("signIn")).toBeNull();
    expect(account.signedIn).toBe(true);
    expect(account.startSub).toBe("s1");
  });

  it("words refusals and offers a new code once the codes are spent", async () => {
    const calls = core({
      account_start_sign_in: [{ email: "a@example.com", digits: 6 }],
      account_submit_code: [refusal("wrong_code"), refusal("code_expired")],
      account_resend_code: [{ email: "a@example.com", digits: 6 }],
    });
    void signInScreen("email");
    await type("signInEmail", "a@example.com");
    await submit();
    await type("signInCode", "111111");
    expect(screen().textContent).toContain("That code isn't right. Check the email we sent and try again.");
    await type("signInCode", "222222");
    expect(screen().textContent).toContain("That code has expired. Send a new one to keep going.");
    expect((document.getElementById("signInCode") as HTMLInputElement).disabled).toBe(true);
    expect(screen().querySelector("button[type=submit]")!.textContent).toBe("Send a new code");
    await submit();
    expect(calls.map((c) => c.cmd)).toEqual(["account_start_sign_in", "account_submit_code", "account_submit_code", "account_resend_code"]);
    expect(screen().textContent).toContain("We sent a new code to a@example.com.");
    expect((document.getElementById("signInCode") as HTMLInputElement).disabled).toBe(false);
  });

  it("sends one new code at a time and shows the service's own sentences", async () => {
    const throttled = "Too many codes were asked for. Wait a few minutes, then send a new code.";
    const spent = "That code can't be used any more. Send a new code.";
    let answer: (v: unknown) => void = () => {};
    const pending = new Promise((r) => (answer = r));
    const calls = core({
      account_start_sign_in: [{ email: "a@example.com", digits: 8 }],
      account_submit_code: [refusal("wrong_code"), refusal("new_code_needed", spent)],
      account_resend_code: [pending, refusal("new_code_needed", throttled)],
    });
    void signInScreen("email");
    await type("signInEmail", "a@example.com");
    await submit();
    await type("signInCode", "11111111");
    await type("signInCode", "22222222");
    // The failed-attempt lock: the service's sentence, and the code is off.
    expect(screen().querySelector("[role=alert]")!.textContent).toBe(spent);
    expect((document.getElementById("signInCode") as HTMLInputElement).disabled).toBe(true);
    const link = () => screen().querySelector<HTMLAnchorElement>("[data-sign-in=resend]")!;
    expect(link().getAttribute("aria-disabled")).toBeNull();
    link().click();
    // While the request is under way the link is off and a click does nothing.
    expect(link().getAttribute("aria-disabled")).toBe("true");
    link().click();
    link().click();
    await settle();
    expect(calls.filter((c) => c.cmd === "account_resend_code").length).toBe(1);
    answer({ email: "a@example.com", digits: 8 });
    await settle();
    expect(screen().textContent).toContain("We sent a new code to a@example.com.");
    expect(link().getAttribute("aria-disabled")).toBeNull();
    // The resend throttle: the service's sentence again.
    link().click();
    await settle();
    expect(screen().querySelector("[role=alert]")!.textContent).toBe(throttled);
    expect(calls.filter((c) => c.cmd === "account_resend_code").length).toBe(2);
  });

  it("the load step retries the session", async () => {
    core({ account_session: [new Error("keyring locked"), { enabled: true, signed_in: false, email: null, sub: null }] });
    void signInScreen("load");
    expect(screen().textContent).toContain("Your sign-in didn't load.");
    await submit();
    expect(screen().textContent).toContain("Quenmoor couldn't read your sign-in");
    await submit();
    expect(screen().textContent).toContain("Enter your email and we'll send you a code.");
  });
});
