// Whether new work may start under the user's account: the block from the
// last reading of `account_me` or the core's last word, the notices that
// say so above the transcript and in the composer, the fresh check that
// runs before work starts while a block other than a removal applies, the
// billing buttons with their watch, and signing out here.
import { html, raw, type SafeHtml } from "../lib/html";
import { icon } from "../lib/icons";
import { accountErrorText, readAccountError } from "../lib/account_text";
import {
  accountErrorCode,
  blockedNotice,
  blockOf,
  readAccountView,
  readBlockedWord,
  readMe,
  type AccountMe,
  type AccountView,
  type Block,
  type BlockedWord,
  type Notice,
} from "../state/account";
import { showToast } from "../ui/toast";
import { app, hooks } from "./app";
import { invoke } from "./core";
import { navigation } from "./navigation";

export const account = {
  signedIn: false,
  me: null as AccountMe | null,
  view: null as AccountView | null,
  word: null as BlockedWord | null,
  // The account signed in when the page started.
  startSub: null as string | null,
  watchUntil: 0,
};

export const SIGNED_OUT_INFO = "You've been signed out. Sign in again to keep working.";

export function currentBlock(): Block | null {
  if (!app.accountsEnabled || !account.signedIn) return null;
  return blockOf(account.me, account.word);
}

export function currentNotice(): Notice | null {
  if (!app.accountsEnabled || !account.signedIn) return null;
  return blockedNotice(account.view, account.word);
}

export const BLOCKED_TURN_FALLBACK = "This reply stopped because your Quenmoor account can't run work right now.";

// What a turn stopped by the account says while it is the chat's latest
// news: the account's blocked notice as it stands now, which changes as Me
// is read again.
export function blockedTurnSentence(): string {
  const n = currentNotice();
  return n ? `${n.title} ${n.detail}` : BLOCKED_TURN_FALLBACK;
}

function keepMe(v: unknown): void {
  const me = readMe(v);
  if (!me) return;
  account.me = me;
  account.view = readAccountView(v);
  account.word = null;
}

// Takes the Me an account command answered.
export function replaceMe(v: unknown): void {
  keepMe(v);
  drawAccountNotices();
}

// A refusal of an account command: one that says the session is gone signs
// out here; one that names a block keeps it; others leave what is known.
export function noteRefusal(e: unknown): void {
  const code = accountErrorCode(e);
  if (code === "unauthenticated") {
    signOutLocally();
    return;
  }
  const word = readBlockedWord(code);
  if (word) {
    account.word = word;
    drawAccountNotices();
  }
}

export async function readAccount(): Promise<void> {
  if (!app.accountsEnabled || !account.signedIn) return;
  try {
    keepMe(await invoke<unknown>("account_me"));
    drawAccountNotices();
    navigation.accountChanged();
    navigation.offerInvitation();
  } catch (e) {
    noteRefusal(e);
  }
}

export function signOutLocally(): void {
  account.signedIn = false;
  account.me = null;
  account.view = null;
  account.word = null;
  drawAccountNotices();
  navigation.showSignIn(SIGNED_OUT_INFO);
}

// The core's word on the account: signed out, or a block.
export function listenForAccountState(): void {
  let lastCheck = 0;
  window.__QM__?.listen<{ state?: unknown; me?: unknown }>("account-state", (p) => {
    if (!app.accountsEnabled) return;
    if (p?.state === "signed_out") {
      if (account.signedIn) signOutLocally();
      return;
    }
    const word = readBlockedWord(p?.state);
    if (!word) return;
    account.word = word;
    if (p?.me) keepMe(p.me);
    drawAccountNotices();
    navigation.accountChanged();
    if (!p?.me) void readAccount();
  });
  window.addEventListener("focus", () => {
    const now = Date.now();
    if (now < account.watchUntil) {
      void readAccount();
      return;
    }
    const block = currentBlock();
    if (!block || block === "removed" || now - lastCheck < 10_000) return;
    lastCheck = now;
    void readAccount();
  });
}

// Draws the eye to the composer's account notice again.
export function flashAccountNotice(): void {
  const n = document.getElementById("accountNotice");
  if (!n) return;
  n.classList.remove("flash");
  void n.offsetWidth;
  n.classList.add("flash");
}

export async function workMayStart(): Promise<boolean> {
  if (!currentBlock()) return true;
  if (currentBlock() !== "removed") {
    await readAccount();
    if (!currentBlock()) return true;
  }
  flashAccountNotice();
  return false;
}

export function billingButton(kind: "checkout" | "portal", main = false): SafeHtml {
  return html`<button type="button" class="button${main ? " primary" : ""}" data-billing="${kind}">${kind === "checkout" ? "Subscribe" : "Manage billing"}${raw(icon("external"))}</button>`;
}

// The checkout, or the portal when the checkout is refused as a bad
// request; then Me is read every 5 seconds for two minutes.
export async function runBilling(kind: "checkout" | "portal", button: HTMLButtonElement | null): Promise<void> {
  const before = button?.innerHTML ?? "";
  if (button) {
    button.disabled = true;
    button.textContent = "Opening Stripe…";
  }
  try {
    try {
      await invoke("account_billing_" + kind);
    } catch (e) {
      if (kind !== "checkout" || !String(e instanceof Error ? e.message : e).includes("bad_request")) throw e;
      await invoke("account_billing_portal");
    }
    account.watchUntil = Date.now() + 120_000;
    const tick = setInterval(() => {
      if (Date.now() >= account.watchUntil) {
        clearInterval(tick);
        return;
      }
      void readAccount();
    }, 5_000);
  } catch (e) {
    noteRefusal(e);
    showToast(accountErrorText(readAccountError(e)));
  } finally {
    if (button) {
      button.disabled = false;
      button.innerHTML = before;
    }
  }
}

function noticeButtons(n: Notice): SafeHtml {
  const main =
    n.action === "account"
      ? html`<button type="button" class="button" data-account-act="open">Account</button>`
      : n.action
        ? billingButton(n.action, true)
        : html``;
  return html`${main}<button type="button" class="button ghost" data-account-act="check">Check again</button>`;
}

// The banner above the transcript and the composer's notice; the composer's
// field and attach button are off while a notice applies.
export function drawAccountNotices(): void {
  const sentence = blockedTurnSentence();
  document.querySelectorAll<HTMLElement>(".account-blocked-turn > span").forEach((el) => (el.textContent = sentence));
  const banner = document.getElementById("accountBanner");
  const notice = document.getElementById("accountNotice");
  const shell = document.getElementById("shell");
  const n = currentNotice();
  const removed = n?.block === "removed";
  shell?.classList.toggle("account-readonly", removed);
  if (banner) {
    const view = account.view;
    const pastDue = !n && view?.billing?.status === "past_due" && view.billing.can_manage;
    if (removed) {
      banner.innerHTML = html`<div class="account-banner">${raw(icon("lock"))}<div><strong>${n!.title}</strong><p>${n!.detail}</p></div></div>`.text;
      banner.hidden = false;
    } else if (pastDue) {
      banner.innerHTML = html`<div class="account-banner"><p>A payment failed. Update your card to keep Quenmoor running. Stripe tries again for a few days before work stops.</p>${billingButton("portal")}</div>`.text;
      banner.hidden = false;
    } else {
      banner.hidden = true;
      banner.innerHTML = "";
    }
  }
  if (notice) {
    if (!n) {
      notice.hidden = true;
      notice.innerHTML = "";
    } else if (removed) {
      notice.innerHTML = html`<div class="notice-text"><strong>Read-only.</strong><span>You can open chats and files, but not start new work.</span></div>
        <div class="notice-actions"><button type="button" class="button" data-account-act="open">Account</button></div>`.text;
      notice.hidden = false;
    } else {
      notice.innerHTML = html`<div class="notice-text"><strong>${n.title}</strong><span>${n.detail}</span></div><div class="notice-actions">${noticeButtons(n)}</div>`.text;
      notice.hidden = false;
    }
  }
  hooks.updateComposer();
}

// The notices' buttons, bound once.
export function bindAccountNotices(): void {
  for (const id of ["accountBanner", "accountNotice"]) {
    document.getElementById(id)?.addEventListener("click", (e) => {
      const b = (e.target as HTMLElement).closest<HTMLButtonElement>("button");
      if (!b) return;
      if (b.dataset.billing) void runBilling(b.dataset.billing as "checkout" | "portal", b);
      else if (b.dataset.accountAct === "open") hooks.openSettings("account");
      else if (b.dataset.accountAct === "check")
        void readAccount().then(() => {
          if (currentNotice()) flashAccountNotice();
        });
    });
  }
}
