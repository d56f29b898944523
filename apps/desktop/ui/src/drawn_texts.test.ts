// Holds what the page draws to the list in drawn_texts.tsv: each case is
// drawn into the page as the chat or the account would draw it, and the
// text a reader sees there must be the listed one, word for word.
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { beforeEach, describe, expect, it } from "vitest";
import { account, drawAccountNotices, runBilling } from "./app/account";
import { app } from "./app/app";
import { freshPage } from "./chat/test_page";
import { drawErrorNotice, drawSkillChip, drawToolCall, drawTurnEnded } from "./chat/transcript";
import { renderAccount } from "./settings/account";
import { signInScreen } from "./start/sign_in";
import { core } from "./start/test_core";
import { newChatState } from "./state/chat_state";
import { readAccountView, readBlockedWord, readMe } from "./state/account";

const here = dirname(fileURLToPath(import.meta.url));
const rows = readFileSync(join(here, "drawn_texts.tsv"), "utf8")
  .split("\n")
  .filter((line) => line && !line.startsWith("#"))
  .map((line) => {
    const [kind, input, text] = line.split("\t");
    return [kind, input, text] as const;
  });

// The words on screen: every piece of text in the element, trimmed, one
// space between pieces, so markup between them does not count.
function seen(el: Element | null): string {
  if (!el) return "(nothing drawn)";
  const pieces: string[] = [];
  const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const t = n.textContent!.replace(/\s+/g, " ").trim();
    if (t) pieces.push(t);
  }
  return pieces.join(" ");
}

function chat() {
  const c = newChatState("00000000-0000-4000-8000-000000000000");
  document.body.appendChild(c.container);
  return c;
}

function isRefusal(v: unknown): v is { refusal: unknown } {
  return !!v && typeof v === "object" && "refusal" in v;
}

const settle = async () => {
  for (let i = 0; i < 4; i++) await new Promise((r) => setTimeout(r, 0));
};

async function draw(kind: string, input: Record<string, unknown>): Promise<string> {
  const c = chat();
  switch (kind) {
    case "heading": {
      drawToolCall(c, { type: "tool_call", id: "c1", name: input.name, args: input.args }, false);
      const row = c.container.querySelector(".work-row");
      const heading = seen(row?.querySelector(".work-heading") ?? null);
      const detail = row?.querySelector(".work-detail");
      return detail ? `${heading} — ${seen(detail)}` : heading;
    }
    case "error":
      return seen(drawErrorNotice(c, { type: "error", ...input }, false).el);
    case "turn_ended":
      drawTurnEnded(c, { type: "turn_ended", ...input }, false);
      return seen(c.container.querySelector(".turn-notice"));
    case "skill":
      drawSkillChip(c, { type: "skill_invoked", ...input }, false);
      return seen(c.container.lastElementChild);
    case "notice":
    case "banner": {
      const me = input.me ?? null;
      account.signedIn = true;
      account.word = readBlockedWord(input.word);
      account.me = me ? readMe(me) : null;
      account.view = me ? readAccountView(me) : null;
      drawAccountNotices();
      const el = document.getElementById(kind === "notice" ? "accountNotice" : "accountBanner")!;
      return el.hidden ? "(hidden)" : seen(el);
    }
    // A refusal of the first sign-in step, as the screen words it.
    case "sign_in_error": {
      core({ account_start_sign_in: [new Error(JSON.stringify(input))] });
      account.signedIn = false;
      void signInScreen("email");
      const field = document.getElementById("signInEmail") as HTMLInputElement;
      field.value = "ann@example.com";
      field.dispatchEvent(new Event("input", { bubbles: true }));
      document.querySelector<HTMLButtonElement>("#signIn button[type=submit]")!.click();
      await settle();
      return seen(document.querySelector("#signIn .sign-in-error"));
    }
    // The account section of Settings for the account as read (or still
    // being read, or refused): all the words it shows.
    case "account_section": {
      const answer = (v: unknown) => (v === "pending" ? () => new Promise(() => {}) : isRefusal(v) ? new Error(JSON.stringify(v.refusal)) : v);
      core({ account_me: [answer(input.me)], account_members: [answer(input.members ?? "pending")] });
      const host = document.createElement("div");
      document.body.appendChild(host);
      void renderAccount((markup) => {
        host.innerHTML = markup.text;
        return host;
      });
      await settle();
      return seen(host);
    }
    // A refusal of an account command, as the toast words it.
    case "account_error":
      core({ account_billing_portal: [new Error(JSON.stringify(input))] });
      await runBilling("portal", null);
      return seen(document.getElementById("errorToast"));
  }
  throw new Error(`no drawing of the kind ${kind}`);
}

beforeEach(() => {
  freshPage();
  document.body.insertAdjacentHTML(
    "beforeend",
    '<div id="accountBanner" hidden></div><div id="accountNotice" hidden></div><div id="errorToast" hidden></div>',
  );
  app.accountsEnabled = true;
  app.connected = { google: [], microsoft: [] } as typeof app.connected;
});

describe("what the page draws", () => {
  it("lists every kind it knows how to draw", () => {
    expect(new Set(rows.map(([kind]) => kind))).toEqual(new Set(["heading", "error", "turn_ended", "skill", "notice", "banner", "sign_in_error", "account_error", "account_section"]));
  });

  it.each(rows)("%s %s reads %j", async (kind, input, text) => {
    const drawn = await draw(kind, JSON.parse(input) as Record<string, unknown>);
    // A whole screen says more than one sentence: the listed one is among them.
    if (kind === "account_section") expect(drawn).toContain(text);
    else expect(drawn).toBe(text);
  });
});
