// The Account section of Settings: who is signed in, invitations, spend and
// limits, billing, and by the kind of account the way to an organisation,
// its settings, members and invitations, or back to an account of one's
// own; its dialogs, the invitation prompt and signing out.
import { account, billingButton, noteRefusal, readAccount, replaceMe, runBilling, signOutLocally } from "../app/account";
import { app } from "../app/app";
import { invoke } from "../app/core";
import { offer } from "../app/navigation";
import {
  accountErrorText,
  amountField,
  avatarInitials,
  currencySymbol,
  dayMonth,
  EXAMPLE_COLLEAGUE,
  moneyText,
  orderMembers,
  parseAmount,
  periodText,
  readAccountError,
  readMoney,
  validAddress,
  type Money,
} from "../lib/account_text";
import { html, raw, type SafeHtml } from "../lib/html";
import { icon } from "../lib/icons";
import type { AccountView } from "../state/account";
import { closeDialog, isOpen, showDialog } from "../ui/dialog";
import { showToast } from "../ui/toast";

interface MemberRow {
  sub: string;
  email: string;
  role: string;
  status: string;
  spend: Money | null;
  monthly_limit: Money | null;
}
interface InviteRow {
  email: string;
  invited_by: string;
  expires_at: string;
}

type Put = (markup: SafeHtml) => HTMLElement | null;

let put: Put = () => null;
let shown = false;
const prompted = new Set<string>();

function errorText(e: unknown, who?: string): string {
  return accountErrorText(readAccountError(e), who);
}

function inOrganisation(v: AccountView): boolean {
  return v.kind === "organisation";
}

// "this billing period" with billing periods, else "this month".
function periodWords(v: AccountView): string {
  return v.period_start ? "this billing period" : "this month";
}

function ceilingSentence(v: AccountView): SafeHtml {
  return v.limit_ceiling ? html` For now, no account can go above ${moneyText(v.limit_ceiling)} a month.` : html``;
}

function identity(v: AccountView): SafeHtml {
  const badge = inOrganisation(v) ? html`<span class="pill">${v.status === "removed" ? "Removed" : v.role === "admin" ? "Admin" : "Member"}</span>` : html``;
  return html`<div class="account-identity"><span class="avatar" aria-hidden="true">${avatarInitials(v.email)}</span>
    <div class="account-who"><strong>${v.email}</strong><span>${inOrganisation(v) ? `${v.name} · Organisation` : "Individual account"}</span></div>${badge}</div>`;
}

function invitations(v: AccountView): SafeHtml {
  if (inOrganisation(v) && v.status !== "removed") return html``;
  if (v.invites.length === 0) return html``;
  for (const i of v.invites) prompted.add(i.account_id);
  return html`<section class="account-block"><h4>${v.invites.length === 1 ? "An invite for you" : "Invites for you"}</h4>
    <p class="muted">Nobody can add you to an organisation without your say. Join one and its admins can see what you spend and set your limits.</p>
    <ul class="account-list">${v.invites.map(
      (i) => html`<li><div><strong>${i.organisation}</strong><span class="muted">Invited by ${i.invited_by} · expires ${dayMonth(i.expires_at)}</span></div>
        <div class="row-actions"><button type="button" class="button" data-invite-act="decline" data-id="${i.account_id}">Decline</button>
        <button type="button" class="button primary" data-invite-act="accept" data-id="${i.account_id}">Join</button></div></li>`,
    )}</ul><p class="alert" id="inviteListError" hidden></p></section>`;
}

function spend(v: AccountView): SafeHtml {
  const limit = v.effective;
  const period = periodText(v.period);
  if (!limit?.limit) return html`<section class="account-block"><h4>Your spend · ${period}</h4><p class="amount">${moneyText(v.spend)}</p><p class="muted">No monthly limit applies.</p></section>`;
  const remaining = limit.remaining?.micros ?? 0;
  const reached = remaining <= 0;
  const share = limit.limit.micros <= 0 ? 1 : Math.min(1, Math.max(0, (limit.limit.micros - remaining) / limit.limit.micros));
  const left = reached ? "nothing left" : `${moneyText(limit.remaining)} left`;
  const line =
    limit.scope === "account" && inOrganisation(v)
      ? `The organisation has used ${moneyText({ micros: limit.limit.micros - remaining, currency: limit.limit.currency })} of its ${moneyText(limit.limit)} monthly limit · ${left}`
      : `of your ${moneyText(limit.limit)} monthly limit · ${left}`;
  return html`<section class="account-block"><h4>Your spend · ${period}${reached ? html` <span class="pill warn">Limit reached</span>` : ""}</h4>
    <p class="amount">${moneyText(v.spend)}</p>
    <div class="meter" role="meter" aria-valuemin="0" aria-valuemax="100" aria-valuenow="${String(Math.round(share * 100))}"><span style="width: ${String(Math.round(share * 100))}%"></span></div>
    <p class="muted">${line}</p></section>`;
}

function billing(v: AccountView): SafeHtml {
  const b = v.billing;
  if (!b || v.status === "removed") return html``;
  const manager = b.can_manage;
  let line: SafeHtml;
  if (b.status === "cancelled") line = html`Your subscription has ended${manager ? ". Subscribe again to keep working. Your chats stay on this computer." : ""}`;
  else {
    const seats = b.seats !== null && b.seat_price ? `${b.seats} seat${b.seats === 1 ? "" : "s"} × ${moneyText(b.seat_price)} + ` : "";
    line = html`${seats}${moneyText(v.account_spend)} usage ${periodWords(v)}${manager ? ". GST included. Stripe bills it monthly from the day you subscribed, with a tax invoice each time." : ""}`;
  }
  const badge = { cancelled: "Ended", past_due: "Payment failed", unpaid: "Unpaid", active: "Subscribed" }[b.status] ?? "";
  const admins = v.admins.filter((a) => a.toLowerCase() !== v.email.toLowerCase());
  const ask = admins.length
    ? `Ask an admin — ${new Intl.ListFormat("en", { type: "disjunction" }).format(admins)} — to check the billing.`
    : "Ask your organisation's admin to check the billing.";
  const note = manager ? html`` : html`<p class="muted">${b.payment_required ? ask : "Your organisation's admins manage its billing."}</p>`;
  const ends = b.cancel_at ? html`<p class="muted">Ends ${new Date(b.cancel_at).toLocaleDateString("en-AU", { day: "numeric", month: "long", year: "numeric" })}. Everything works until then.</p>` : html``;
  const button = manager ? billingButton(b.status === "cancelled" || b.status === "unknown" ? "checkout" : "portal", b.payment_required) : html``;
  return html`<section class="account-block"><h4>Billing ${badge ? html`<span class="pill">${badge}</span>` : ""}</h4><p>${line}</p>${note}${ends}<div class="row-actions">${button}</div></section>`;
}

function individual(v: AccountView): SafeHtml {
  const limit = v.account_limit;
  return html`<section class="account-block"><h4>Monthly limit</h4><p class="amount">${limit ? `${moneyText(limit)} a month` : "No monthly limit"}</p>
    <p class="muted">Quenmoor stops starting new work once you reach it, until ${v.period_start ? "the next billing period" : "next month"} or until you raise it.${ceilingSentence(v)}</p>
    <div class="row-actions"><button type="button" class="button" data-account-dialog="own-limit">Change limit</button></div></section>
    <section class="account-block"><h4>Work with your team</h4>
    <p class="muted">Invite colleagues by email and keep everyone's usage on one account. You become its admin, and your spend so far stays with it.</p>
    <div class="row-actions"><button type="button" class="button" data-account-dialog="create">Create an organisation</button></div></section>`;
}

function admin(v: AccountView): SafeHtml {
  const limit = v.account_limit;
  return html`<section class="account-block"><h4>Organisation</h4>
    <div class="setting-row"><div><strong>${v.name}</strong><p class="muted">The name members see in Quenmoor.</p></div><button type="button" class="button" data-account-dialog="rename">Rename</button></div>
    <div class="setting-row"><div><strong>${limit ? `${moneyText(limit)} a month for the whole organisation` : "No organisation-wide limit"}</strong>
      <p class="muted">${moneyText(v.account_spend)} spent by everyone ${periodWords(v)}. Quenmoor stops new work for everyone once the organisation reaches it.${ceilingSentence(v)}</p></div>
      <button type="button" class="button" data-account-dialog="org-limit">Change limit</button></div></section>
    <section class="account-block"><h4>Members</h4>
    <form class="invite-form" id="inviteForm" novalidate><input id="inviteEmail" type="email" placeholder="${EXAMPLE_COLLEAGUE}" aria-label="Email address to invite" />
      <button type="submit" class="button primary">Invite</button></form>
    <p class="alert" id="inviteError" hidden></p><p class="muted" id="inviteInfo" role="status" hidden></p>
    <div id="memberList"><p class="muted" role="status">Loading members…</p></div></section>`;
}

function member(v: AccountView): SafeHtml {
  const own = v.member_limit ? `Your own limit is ${moneyText(v.member_limit)} a month.` : "You have no limit of your own; the organisation's limit applies.";
  const admins = v.admins;
  return html`<section class="account-block"><h4>Your organisation</h4><p><strong>${v.name}</strong></p><p class="muted">${own} Only its admins can change limits and roles.</p>
    <h4>${admins.length === 1 ? "Admin" : "Admins"}</h4>${admins.length ? html`<ul class="plain-list">${admins.map((a) => html`<li>${a}</li>`)}</ul>` : html`<p class="muted">No admins are listed.</p>`}</section>`;
}

function removed(v: AccountView): SafeHtml {
  return html`<section class="account-block"><h4>Your own account</h4><p><strong>Use Quenmoor on your own</strong></p>
    <p class="muted">Leave ${v.name} and go back to an individual account with its own monthly limit. ${v.name} keeps its record of what you spent while you were in it. Your chats and files stay on this computer.</p>
    <div class="row-actions"><button type="button" class="button" data-account-dialog="leave">Use my own account</button></div></section>`;
}

function footer(): SafeHtml {
  return html`<footer class="account-foot"><p class="muted">Quenmoor's servers hold your email, your organisation and how much you use — never your chats, files or connections, which stay on this computer.</p>
    <button type="button" class="button" id="accountSignOut">Sign out</button></footer>`;
}

function sectionMarkup(v: AccountView): SafeHtml {
  let body: SafeHtml;
  if (inOrganisation(v) && v.status === "removed") body = removed(v);
  else if (!inOrganisation(v)) body = individual(v);
  else if (v.role === "admin") body = admin(v);
  else body = member(v);
  return html`<div class="account-section">${identity(v)}${invitations(v)}${spend(v)}${billing(v)}${body}${footer()}</div>`;
}

async function loadMembers(root: HTMLElement): Promise<void> {
  const list = root.querySelector<HTMLElement>("#memberList");
  if (!list) return;
  list.innerHTML = html`<p class="muted" role="status">Loading members…</p>`.text;
  try {
    const view = (await invoke<{ members?: MemberRow[]; invites?: InviteRow[] }>("account_members")) ?? {};
    drawMembers(list, view.members ?? [], view.invites ?? []);
  } catch (e) {
    noteRefusal(e);
    list.innerHTML = html`<p class="alert">Members didn't load</p><p class="muted">${errorText(e)}</p><button type="button" class="button" data-member-act="reload">Try again</button>`.text;
  }
}

function drawMembers(list: HTMLElement, members: MemberRow[], invites: InviteRow[]): void {
  const ownSub = account.view?.sub ?? "";
  const rows = orderMembers(
    members.map((m) => ({ ...m, spend: readMoney(m.spend), monthly_limit: readMoney(m.monthly_limit) })),
    ownSub,
  );
  const others = rows.filter((m) => m.sub !== ownSub && m.status === "active");
  const alone = others.length === 0 && invites.length === 0;
  list.innerHTML = html`<ul class="account-list members">${rows.map((m) => {
    const you = m.sub === ownSub;
    const over = !!m.monthly_limit && !!m.spend && m.spend.micros >= m.monthly_limit.micros;
    const spendLine = html`<span class="${over ? "over" : ""}">${moneyText(m.spend)} ${m.monthly_limit ? `of ${moneyText(m.monthly_limit)}` : "No own limit"}</span>`;
    if (m.status === "removed") return html`<li class="removed"><div><strong>${m.email}</strong><span class="muted">Removed</span></div></li>`;
    return html`<li><div><strong>${m.email}</strong><span class="muted">${you ? "You · " : ""}${m.role === "admin" ? "Admin" : "Member"} · ${spendLine}</span></div>
      <div class="row-actions"><select data-member-role="${m.sub}" aria-label="Role of ${m.email}"><option value="member" ${m.role === "member" ? "selected" : ""}>Member</option><option value="admin" ${m.role === "admin" ? "selected" : ""}>Admin</option></select>
      <button type="button" class="button" data-member-act="limit" data-sub="${m.sub}" data-email="${m.email}" data-limit="${m.monthly_limit ? String(m.monthly_limit.micros) : ""}">Limit…</button>
      ${you ? "" : html`<button type="button" class="icon-button" data-member-act="remove" data-sub="${m.sub}" data-email="${m.email}" aria-label="Remove ${m.email}">${raw(icon("trash"))}</button>`}</div></li>`;
  })}</ul>
  ${alone ? html`<p><strong>It's just you so far</strong></p><p class="muted">Invite colleagues by their work email. Each gets an email with a link to Quenmoor and signs in with a code.</p>` : ""}
  ${invites.length ? html`<h4>Pending invites</h4><ul class="account-list">${invites.map((i) => html`<li><div><strong>${i.email}</strong><span class="muted">Invited by ${i.invited_by} · expires ${dayMonth(i.expires_at)}</span></div>
    <button type="button" class="button" data-member-act="revoke" data-email="${i.email}">Revoke</button></li>`)}</ul>` : ""}
  <p class="alert" id="memberError" hidden></p>`.text;
}

function showError(root: ParentNode, id: string, text: string): void {
  const el = root.querySelector<HTMLElement>("#" + id);
  if (!el) return showToast(text);
  el.textContent = text;
  el.hidden = false;
}

// The limit dialog for its three uses.
function limitDialog(use: "own" | "org" | "member", target?: { sub: string; email: string; limit: Money | null }): void {
  const v = account.view;
  if (!v) return;
  const current = use === "member" ? target?.limit ?? null : v.account_limit;
  const currency = current?.currency ?? "AUD";
  const [title, text] =
    use === "own"
      ? ["Your monthly limit", "Quenmoor stops starting new work once you've spent this much in a month. It starts again on the 1st, or as soon as you raise the limit."]
      : use === "org"
        ? ["Organisation-wide limit", `The most ${v.name} can spend in a month, everyone together. Members' own limits still apply inside it.`]
        : [`Limit for ${target?.email ?? ""}`, "Quenmoor stops starting new work for this person once they've spent this much in a month. The organisation-wide limit still applies."];
  const ceiling = v.limit_ceiling;
  const body = showDialog(
    html`<h2>${title}</h2><div class="dialog-text"><p>${text}</p>${ceiling ? html`<p>For now, no account can set a limit above ${moneyText(ceiling)} a month or spend more than that.</p>` : ""}</div>
    <form id="limitForm" novalidate><label class="field"><span>Monthly limit (${currency})</span>
      <span class="money-field"><span aria-hidden="true">${currencySymbol(currency)}</span><input id="limitAmount" inputmode="decimal" placeholder="0.00" value="${amountField(current)}" /></span></label>
      <p class="alert" id="limitError" hidden></p>
      <div class="dialog-actions"><button type="button" class="button" data-act="cancel">Cancel</button>
      ${current ? html`<button type="button" class="button" data-act="remove-limit">Remove limit</button>` : ""}
      <button type="submit" class="button primary" id="limitSave">Save limit</button></div></form>`,
    { size: "sm", stacked: true, label: title },
  );
  const save = async (micros: number | null, button: HTMLButtonElement) => {
    const label = button.textContent;
    button.disabled = true;
    button.textContent = "Saving…";
    try {
      if (use === "member") {
        await invoke("account_update_member", { sub: target!.sub, monthlyLimitMicros: micros });
        if (target!.sub === v.sub) await readAccount();
      } else replaceMe(await invoke("account_update_org", { monthlyLimitMicros: micros }));
      closeDialog(body);
      redraw();
    } catch (e) {
      noteRefusal(e);
      button.disabled = false;
      button.textContent = label;
      showError(body, "limitError", errorText(e));
    }
  };
  body.querySelector('[data-act="cancel"]')?.addEventListener("click", () => closeDialog(body));
  body.querySelector<HTMLButtonElement>('[data-act="remove-limit"]')?.addEventListener("click", (e) => void save(null, e.currentTarget as HTMLButtonElement));
  body.querySelector("#limitForm")!.addEventListener("submit", (e) => {
    e.preventDefault();
    const typed = body.querySelector<HTMLInputElement>("#limitAmount")!.value;
    const micros = parseAmount(typed);
    if (micros === null) return showError(body, "limitError", `Enter an amount in ${currency}, like 50 or 49.50.`);
    if (ceiling && micros > ceiling.micros) return showError(body, "limitError", `The most an account can spend for now is ${moneyText(ceiling)} a month.`);
    void save(micros, body.querySelector<HTMLButtonElement>("#limitSave")!);
  });
}

function nameDialog(kind: "create" | "rename"): void {
  const [title, text, confirm] =
    kind === "create"
      ? ["Name your organisation", "You become its admin. You can then invite colleagues by email, see what each person spends, and set limits for them. Your chats stay on this computer, and your spend so far moves with you.", "Create organisation"]
      : ["Rename your organisation", "Members see this name in Quenmoor and in invite emails.", "Save name"];
  const body = showDialog(
    html`<h2>${title}</h2><div class="dialog-text"><p>${text}</p></div><form id="nameForm" novalidate>
      <label class="field"><span>Organisation name</span><input id="orgName" maxlength="80" placeholder="e.g. Harbour Accounting" value="${kind === "rename" ? account.view?.name ?? "" : ""}" /></label>
      <p class="alert" id="nameError" hidden></p>
      <div class="dialog-actions"><button type="button" class="button" data-act="cancel">Cancel</button><button type="submit" class="button primary" id="nameSave">${confirm}</button></div></form>`,
    { size: "sm", stacked: true, label: title },
  );
  body.querySelector('[data-act="cancel"]')?.addEventListener("click", () => closeDialog(body));
  body.querySelector("#nameForm")!.addEventListener("submit", async (e) => {
    e.preventDefault();
    const name = body.querySelector<HTMLInputElement>("#orgName")!.value;
    if (name.trim() === "") return showError(body, "nameError", "Give the organisation a name.");
    const button = body.querySelector<HTMLButtonElement>("#nameSave")!;
    button.disabled = true;
    button.textContent = "Saving…";
    try {
      replaceMe(await invoke(kind === "create" ? "account_create_org" : "account_update_org", { name }));
      closeDialog(body);
      redraw();
    } catch (err) {
      noteRefusal(err);
      button.disabled = false;
      button.textContent = confirm;
      showError(body, "nameError", errorText(err));
    }
  });
}

function confirmStacked(title: string, text: string, confirm: string, busy: string, run: () => Promise<void>): void {
  const body = showDialog(
    html`<h2>${title}</h2><div class="dialog-text"><p>${text}</p></div><p class="alert" id="confirmError" hidden></p>
    <div class="dialog-actions"><button type="button" class="button" data-act="cancel">Cancel</button><button type="button" class="button danger" data-act="ok">${confirm}</button></div>`,
    { size: "sm", stacked: true, label: title },
  );
  body.querySelector('[data-act="cancel"]')?.addEventListener("click", () => closeDialog(body));
  const ok = body.querySelector<HTMLButtonElement>('[data-act="ok"]')!;
  ok.addEventListener("click", async () => {
    ok.disabled = true;
    ok.textContent = busy;
    try {
      await run();
      closeDialog(body);
      redraw();
    } catch (e) {
      noteRefusal(e);
      ok.disabled = false;
      ok.textContent = confirm;
      showError(body, "confirmError", errorText(e));
    }
  });
}

function bind(root: HTMLElement, v: AccountView): void {
  root.addEventListener("click", (e) => {
    const t = e.target as HTMLElement;
    const dialog = t.closest<HTMLElement>("[data-account-dialog]")?.dataset.accountDialog;
    if (dialog === "own-limit") limitDialog("own");
    else if (dialog === "org-limit") limitDialog("org");
    else if (dialog === "create" || dialog === "rename") nameDialog(dialog);
    else if (dialog === "leave")
      confirmStacked(
        "Use your own account?",
        `You'll leave ${v.name} for good and go back to an individual account. If you had one before you joined, its limit and this month's spend come back with it. Otherwise you start with the standard monthly limit. ${v.name} keeps its record of what you spent there, and can invite you again later.`,
        `Leave ${v.name}`,
        "Leaving…",
        async () => replaceMe(await invoke("account_leave")),
      );
    const billing = t.closest<HTMLButtonElement>("[data-billing]");
    if (billing) void runBilling(billing.dataset.billing as "checkout" | "portal", billing).then(redraw);
    const invite = t.closest<HTMLButtonElement>("[data-invite-act]");
    if (invite) {
      const cmd = invite.dataset.inviteAct === "accept" ? "account_accept_invite" : "account_decline_invite";
      void invoke(cmd, { accountId: invite.dataset.id })
        .then((me) => {
          replaceMe(me);
          redraw();
        })
        .catch((err) => {
          noteRefusal(err);
          showError(root, "inviteListError", errorText(err));
        });
    }
    const act = t.closest<HTMLButtonElement>("[data-member-act]");
    if (!act) return;
    const email = act.dataset.email ?? "";
    if (act.dataset.memberAct === "reload") void loadMembers(root);
    if (act.dataset.memberAct === "limit") {
      const micros = act.dataset.limit ? Number(act.dataset.limit) : null;
      limitDialog("member", { sub: act.dataset.sub ?? "", email, limit: micros === null ? null : { micros, currency: "AUD" } });
    }
    if (act.dataset.memberAct === "remove")
      confirmStacked(
        `Remove ${email}?`,
        `${email} will stop being part of ${v.name} on their next request. Their chats stay on their computer, read-only: they can still open them, but can't start new work under ${v.name}. You can invite them again later.`,
        `Remove from ${v.name}`,
        "Removing…",
        async () => {
          await invoke("account_remove_member", { sub: act.dataset.sub });
        },
      );
    if (act.dataset.memberAct === "revoke")
      void invoke("account_revoke_invite", { email })
        .then(() => loadMembers(root))
        .catch((err) => showError(root, "memberError", errorText(err, email)));
  });
  root.addEventListener("change", (e) => {
    const select = (e.target as HTMLElement).closest<HTMLSelectElement>("[data-member-role]");
    if (!select) return;
    const sub = select.dataset.memberRole!;
    const before = select.value === "admin" ? "member" : "admin";
    void invoke("account_update_member", { sub, role: select.value })
      .then(async () => {
        if (sub === v.sub) {
          await readAccount();
          redraw();
        }
      })
      .catch((err) => {
        select.value = before;
        noteRefusal(err);
        showError(root, "memberError", errorText(err));
      });
  });
  root.querySelector("#inviteForm")?.addEventListener("submit", async (e) => {
    e.preventDefault();
    const input = root.querySelector<HTMLInputElement>("#inviteEmail")!;
    const address = input.value.trim();
    root.querySelector<HTMLElement>("#inviteError")!.hidden = true;
    if (!validAddress(address)) return showError(root, "inviteError", "Enter the email address to invite.");
    try {
      await invoke("account_invite", { email: address });
      input.value = "";
      const info = root.querySelector<HTMLElement>("#inviteInfo")!;
      info.textContent = `Invite sent to ${address}.`;
      info.hidden = false;
      void loadMembers(root);
    } catch (err) {
      noteRefusal(err);
      showError(root, "inviteError", errorText(err, address));
    }
  });
  root.querySelector("#accountSignOut")?.addEventListener("click", async (e) => {
    const b = e.currentTarget as HTMLButtonElement;
    b.disabled = true;
    b.textContent = "Signing out…";
    try {
      await invoke("account_sign_out");
      closeDialog();
      signOutLocally();
    } catch (err) {
      b.disabled = false;
      b.textContent = "Sign out";
      showToast(errorText(err));
    }
  });
}

function draw(): void {
  const v = account.view;
  if (!v) return;
  const root = put(sectionMarkup(v));
  if (!root) return;
  bind(root.querySelector<HTMLElement>(".account-section")!, v);
  if (inOrganisation(v) && v.role === "admin" && v.status === "active") void loadMembers(root);
}

function redraw(): void {
  if (shown) draw();
}

// Draws the section through `into`, which answers null once it is gone.
export async function renderAccount(into: Put): Promise<void> {
  put = (markup) => {
    const el = into(markup);
    shown = !!el;
    return el;
  };
  shown = true;
  put(html`<div class="section-state" role="status"><span class="spinner" aria-hidden="true"></span><span>Loading your account…</span></div>`);
  try {
    replaceMe(await invoke("account_me"));
  } catch (e) {
    noteRefusal(e);
    const p = put(html`<div class="section-state failed"><p class="alert">Your account didn't load</p><p>${errorText(e)}</p>
      <button type="button" class="button" data-act="retry-account">Try again</button>${footer()}</div>`);
    p?.querySelector('[data-act="retry-account"]')?.addEventListener("click", () => void renderAccount(into));
    return;
  }
  draw();
}

export function accountSectionClosed(): void {
  shown = false;
}

// The first invitation not yet offered in this page, while the section is
// not shown and no dialog is open.
function offerInvitation(): void {
  const v = account.view;
  if (!v || shown || isOpen("modal")) return;
  if (inOrganisation(v) && v.status !== "removed") return;
  const invite = v.invites.find((i) => !prompted.has(i.account_id));
  if (!invite) return;
  prompted.add(invite.account_id);
  const body = showDialog(
    html`<h2>Join ${invite.organisation}?</h2><div class="dialog-text"><p>${invite.invited_by} invited you to join ${invite.organisation}. If you join, its admins can see what you spend and set your limits, and your work runs on its account. Your chats and files stay on this computer.</p>
      ${v.status === "removed" ? "" : html`<p>Your own account and what you've spent on it stay as they are.</p>`}</div><p class="alert" id="promptError" hidden></p>
      <div class="dialog-actions"><button type="button" class="button" data-act="decline">Decline</button><button type="button" class="button" data-act="later">Not now</button>
      <button type="button" class="button primary" data-act="join">Join ${invite.organisation}</button></div>`,
    { size: "sm", label: `Join ${invite.organisation}?` },
  );
  body.addEventListener("click", (e) => {
    const act = (e.target as HTMLElement).closest<HTMLElement>("[data-act]")?.dataset.act;
    if (act === "later") closeDialog(body);
    if (act !== "join" && act !== "decline") return;
    void invoke(act === "join" ? "account_accept_invite" : "account_decline_invite", { accountId: invite.account_id })
      .then((me) => {
        replaceMe(me);
        closeDialog(body);
      })
      .catch((err) => showError(body, "promptError", errorText(err)));
  });
}

offer({
  accountChanged: redraw,
  offerInvitation: () => {
    if (app.accountsEnabled) offerInvitation();
  },
});
