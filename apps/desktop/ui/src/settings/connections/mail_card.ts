// The frame of a mail and calendar card (Google, Microsoft): its accounts
// with their scopes, labels and switches, connecting another, and
// disconnecting one from a stacked dialog. Each provider gives its words,
// its scope descriptions and its commands; the frame draws and wires them.
import { invoke, reportFailure } from "../../app/core";
import { knownAccounts } from "../../app/app";
import { html, type SafeHtml } from "../../lib/html";
import { closeDialog, showDialog } from "../../ui/dialog";
import { type Account, accountRow, type Describe, scopeList, sharedScopes, statusText } from "./accounts";
import type { SectionContext } from "./card";

export const BUSY_CONNECT = "Finish signing in from your browser…";

export interface MailProvider {
  provider: string; // the stored accounts' provider and the card's id
  title: string;
  description: (n: number) => string;
  describe: Describe;
  connectLabel: (n: number) => string;
  note: string;
  connect: string; // the sign-in command
  disconnect: string; // the disconnect command
  disconnectText: (a: Account, count: number) => string;
  // A second paragraph of the disconnect dialog, when the provider has one.
  disconnectMore?: SafeHtml;
  // An extra line under an account (and whether it offers a reconnect).
  accountNote?: (a: Account) => SafeHtml | null;
}

// "Quenmoor will stop <what> for <address> (<label>) ..." with the line
// for the provider's other accounts.
export function stopText(what: string, providerName: string, a: Account, count: number): string {
  const others = count === 2 ? ` Your other ${providerName} account stays connected.` : count > 2 ? ` Your other ${providerName} accounts stay connected.` : "";
  return `Quenmoor will stop ${what} for ${a.email}${a.label ? ` (${a.label})` : ""} and remove its sign-in token from your keychain.${others} You can reconnect at any time.`;
}

export function mailCardMarkup(p: MailProvider, accounts: Account[]): SafeHtml {
  const shared = sharedScopes(accounts);
  const anyOn = accounts.some((a) => a.enabled);
  const rows = accounts.map((a) => accountRow(p.provider, a, p.accountNote?.(a) ?? null, shared ? null : scopeList("Quenmoor can", a.scopes, p.describe)));
  return html`<section class="group connection-card" data-card="${p.provider}">
    <div class="card-head"><h4>${p.title}</h4><span class="card-status${anyOn ? " on" : ""}">${statusText(accounts)}</span></div>
    <p>${p.description(accounts.length)}</p>
    ${shared ? scopeList(accounts.length === 1 ? "Quenmoor can" : "For each account, Quenmoor can", shared, p.describe) : ""}
    ${accounts.length ? html`<ul class="accounts">${rows}</ul>` : ""}
    <div><button type="button" class="button${accounts.length ? "" : " primary"}" data-act="connect">${p.connectLabel(accounts.length)}</button></div>
    <p class="note">${p.note}</p></section>`;
}

// Runs the sign-in with the pressed button busy, then draws the section
// again whatever happened; a failure then shows its toast.
async function connect(p: MailProvider, button: HTMLButtonElement, ctx: SectionContext): Promise<void> {
  button.disabled = true;
  button.innerHTML = html`<span class="spinner" aria-hidden="true"></span>${BUSY_CONNECT}`.text;
  let failure: unknown = null;
  try {
    await invoke(p.connect);
  } catch (e) {
    failure = e;
  }
  await ctx.redraw();
  if (failure !== null) reportFailure(failure);
}

function wireLabel(p: MailProvider, field: HTMLInputElement, a: Account): void {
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
      const answer = await invoke("connection_update", { provider: p.provider, accountId: a.account_id, label: field.value, enabled: null });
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

function disconnectDialog(p: MailProvider, a: Account, count: number, ctx: SectionContext): void {
  const body = showDialog(
    html`<h2>Disconnect ${a.email}?</h2><p>${p.disconnectText(a, count)}</p>${p.disconnectMore ?? ""}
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
      await invoke(p.disconnect, { accountId: a.account_id });
    } catch (e) {
      failure = e;
    }
    closeDialog(confirm);
    await ctx.redraw();
    if (failure !== null) reportFailure(failure);
  });
}

export function wireMailCard(p: MailProvider, card: HTMLElement, accounts: Account[], ctx: SectionContext): void {
  card.querySelector<HTMLButtonElement>('[data-act="connect"]')!.addEventListener("click", (e) => void connect(p, e.currentTarget as HTMLButtonElement, ctx));
  for (const row of card.querySelectorAll<HTMLElement>("li.account")) {
    const a = accounts.find((x) => x.account_id === row.dataset.account)!;
    wireLabel(p, row.querySelector<HTMLInputElement>('[data-act="label"]')!, a);
    row.querySelector<HTMLButtonElement>('[data-act="reconnect"]')?.addEventListener("click", (e) => void connect(p, e.currentTarget as HTMLButtonElement, ctx));
    const toggle = row.querySelector<HTMLInputElement>('[data-act="toggle"]')!;
    toggle.addEventListener("change", async () => {
      let failure: unknown = null;
      try {
        await invoke("connection_update", { provider: p.provider, accountId: a.account_id, label: null, enabled: toggle.checked });
      } catch (e) {
        failure = e;
      }
      await ctx.redraw();
      if (failure !== null) reportFailure(failure);
    });
    row.querySelector('[data-act="disconnect"]')!.addEventListener("click", () => disconnectDialog(p, a, accounts.length, ctx));
  }
}
