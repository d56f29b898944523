// A reply stopped by the account says why in the account's own words while
// it is live, follows the account as it is read again, and in history says
// only that the account could not run work then.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { account, drawAccountNotices } from "../app/account";
import { app } from "../app/app";
import { SUPPORT_ADDRESS } from "../lib/account_text";
import { newChatState } from "../state/chat_state";
import type { UiEvent } from "./consumer";
import { freshPage } from "./test_page";
import { drawErrorNotice, drawTurnEnded } from "./transcript";

beforeEach(() => {
  freshPage();
  app.accountsEnabled = true;
  account.signedIn = true;
  account.me = null;
  account.view = null;
  account.word = "limit_reached";
});
afterEach(() => {
  account.signedIn = false;
  account.word = null;
});

function stopped(live: boolean): string[] {
  const chat = newChatState("00000000-0000-4000-8000-000000000001");
  document.getElementById("messages")!.appendChild(chat.container);
  drawErrorNotice(chat, { type: "error", kind: "account", message: "blocked" } as UiEvent, live);
  drawTurnEnded(chat, { type: "turn_ended", reason: "account_blocked" } as UiEvent, live);
  return Array.from(chat.container.querySelectorAll(".notice")).map((n) => n.textContent!.trim());
}

describe("a turn the account stopped", () => {
  it("live, says the account's reason once, beside the error's own sentence", () => {
    expect(stopped(true)).toEqual([
      "Your Quenmoor account can't run work right now. Open Settings to see why.",
      "Monthly limit reached. You can raise the limit in Account.",
    ]);
  });

  it("live, follows the account when it is read again", () => {
    stopped(true);
    account.word = "suspended";
    drawAccountNotices();
    expect(document.querySelector(".account-blocked-turn")!.textContent).toBe(
      `Your account is suspended. Quenmoor can't start new work until it's restored. Contact Quenmoor support at ${SUPPORT_ADDRESS} to sort it out.`,
    );
    account.word = null;
    drawAccountNotices();
    expect(document.querySelector(".account-blocked-turn")!.textContent).toBe("This reply stopped because your Quenmoor account can't run work right now.");
  });

  it("in history, says only that the account couldn't run work then", () => {
    expect(stopped(false)[1]).toBe("This reply stopped because the Quenmoor account couldn't run work at the time.");
  });
});
