// What the mail and calendar cards share: the accounts the status commands
// answer, read defensively, the card's status and scope lines, and an
// account's row with its label, switch and "Disconnect…".
import { type KnownAccount, knownAccounts } from "../../app/app";
import { invoke, reportFailure } from "../../app/core";
import { html, raw, type SafeHtml } from "../../lib/html";
import { icon } from "../../lib/icons";
import { closeDialog, showDialog } from "../../ui/dialog";
import type { SectionContext } from "./card";

export type Account = KnownAccount;

export const LABEL_LIMIT = 40;

export const BUSY_CONNECT = "Finish signing in from your browser…";

// "Connected", "Turned off", "<on> of <n> on" or "Not connected".
export function statusText(accounts: Account[]): string {
  if (!accounts.length) return "Not connected";
  if (accounts.length === 1) return accounts[0].enabled ? "Connected" : "Turned off";
  return `${accounts.filter((a) => a.enabled).length} of ${accounts.length} on`;
}

function capitalised(text: string): string {
  return text ? text[0].toUpperCase() + text.slice(1) : text;
}

export type Describe = (scope: string) => string | null;

// The scope lists: one shared list when every account has the same set,
// else none (each account lists its own).
export function sharedScopes(accounts: Account[]): string[] | null {
  if (!accounts.length) return null;
  const key = (a: Account) => [...a.scopes].sort().join(" ");
  const first = key(accounts[0]);
  return accounts.every((a) => key(a) === first) ? accounts[0].scopes : null;
}

export function scopeList(heading: string, scopes: string[], describe: Describe): SafeHtml {
  const lines = scopes.map((s) => describe(s)).filter((d): d is string => d !== null);
  return html`<div class="scopes"><span class="scopes-head">${heading}</span><ul>${lines.map((d) => html`<li>${capitalised(d)}</li>`)}</ul></div>`;
}

// One account: its address, label field, an optional extra line, the
// switch and "Disconnect…".
export function accountRow(provider: string, a: Account, extra: SafeHtml | null, own: SafeHtml | null): SafeHtml {
  const tip = a.enabled ? "Quenmoor can use this account" : "Turned off: Quenmoor won't use this account";
  return html`<li class="account" data-provider="${provider}" data-account="${a.account_id}">
    <div class="account-head"><strong class="account-address">${a.email}</strong>
      <input type="checkbox" class="switch" role="switch" aria-label="Use ${a.email}" data-act="toggle" data-tip="${tip}" title="${tip}" ${a.enabled ? raw("checked") : ""} /></div>
    <input class="account-label" data-act="label" maxlength="${LABEL_LIMIT}" placeholder="Add a label, e.g. Work" aria-label="Label for ${a.email}" value="${a.label ?? ""}" />
    ${extra ?? ""}${own ?? ""}
    <button type="button" class="button small danger" data-act="disconnect">${raw(icon("trash"))}Disconnect…</button></li>`;
}

// Runs the sign-in with the pressed button busy, then draws the section
// again whatever happened; a failure then shows its toast.
export async function runSignIn(button: HTMLButtonElement, command: string, ctx: SectionContext): Promise<void> {
  button.disabled = true;
  button.innerHTML = html`<span class="spinner" aria-hidden="true"></span>${BUSY_CONNECT}`.text;
  let failure: unknown = null;
  try {
    await invoke(command);
  } catch (e) {
    failure = e;
  }
  await ctx.redraw();
  if (failure !== null) reportFailure(failure);
}

// Commits the label when the field changes (Enter commits, Escape puts the
// last one back); the same text with spaces around it sends nothing.
export function wireLabel(field: HTMLInputElement, provider: string, a: Account): void {
  let last = a.label ?? "";
  field.addEventListener("keydown", (e) => {
    if (e.key === "Enter") field.blur();
    if (e.key === "Escape") {
      field.value = last;
      e.stopPropagation();
      e.preventDefault();
      field.blur();
    }
  });
  field.addEventListener("change", async () => {
    if (field.value.trim() === last.trim()) {
      field.value = last;
      return;
    }
    const old = last;
    try {
      const answer = await invoke("connection_update", { provider, accountId: a.account_id, label: field.value, enabled: null });
      const mine = knownAccounts(answer).find((x) => x.account_id === a.account_id);
      last = mine?.label ?? "";
      field.value = last;
    } catch (e) {
      last = old;
      field.value = old;
      reportFailure(e);
    }
  });
}

// Turns the account on or off, then draws the section again in any case.
export function wireSwitch(toggle: HTMLInputElement, provider: string, a: Account, ctx: SectionContext): void {
  toggle.addEventListener("change", async () => {
    let failure: unknown = null;
    try {
      await invoke("connection_update", { provider, accountId: a.account_id, label: null, enabled: toggle.checked });
    } catch (e) {
      failure = e;
    }
    await ctx.redraw();
    if (failure !== null) reportFailure(failure);
  });
}

// The stacked dialog that asks before a disconnect: "Cancel", or
// "Disconnect" (busy "Disconnecting…") running `command`, with `more` as a
// second paragraph when given; the dialog then closes and the section is
// drawn again in any case.
export function confirmDisconnect(title: string, text: string, command: string, args: Record<string, unknown> | undefined, ctx: SectionContext, more?: SafeHtml): void {
  const body = showDialog(
    html`<h2>${title}</h2><p>${text}</p>${more ?? ""}
      <div class="dialog-actions"><button type="button" class="button" data-act="cancel">Cancel</button><button type="button" class="button danger" data-act="confirm">Disconnect</button></div>`,
    { size: "sm", stacked: true },
  );
  body.querySelector('[data-act="cancel"]')!.addEventListener("click", (e) => closeDialog(e.currentTarget as Element));
  const confirm = body.querySelector<HTMLButtonElement>('[data-act="confirm"]')!;
  confirm.addEventListener("click", async () => {
    confirm.disabled = true;
    confirm.textContent = "Disconnecting…";
    let failure: unknown = null;
    try {
      await invoke(command, args);
    } catch (e) {
      failure = e;
    }
    closeDialog(confirm);
    await ctx.redraw();
    if (failure !== null) reportFailure(failure);
  });
}
