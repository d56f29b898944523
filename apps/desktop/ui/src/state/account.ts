// The user's account as the page holds it: what of `account_me` decides
// whether new work may start, and which block applies, in the order the
// notices are checked (removed, suspended, payment, limit).

import { adminsText, dayMonth, moneyText, periodText, readMoney, SUPPORT_ADDRESS, type Money } from "../lib/account_text";

export type BlockedWord = "removed" | "suspended" | "limit_reached" | "payment_required";
export type Block = "removed" | "suspended" | "payment" | "limit";

export interface AccountMe {
  status: string;
  account_status: string | null;
  payment_required: boolean;
  // Whether the limit in effect has nothing left; false with no limit.
  limit_spent: boolean;
}

const WORDS: readonly string[] = ["removed", "suspended", "limit_reached", "payment_required"];

export function readBlockedWord(v: unknown): BlockedWord | null {
  return typeof v === "string" && WORDS.includes(v) ? (v as BlockedWord) : null;
}

// Money is {micros, currency}; a bare number is taken as micros.
function micros(v: unknown): number | null {
  if (typeof v === "number" && Number.isFinite(v)) return v;
  if (v && typeof v === "object" && typeof (v as { micros?: unknown }).micros === "number") return (v as { micros: number }).micros;
  return null;
}

export function readMe(v: unknown): AccountMe | null {
  if (!v || typeof v !== "object" || Array.isArray(v)) return null;
  const m = v as Record<string, unknown>;
  const billing = m.billing && typeof m.billing === "object" ? (m.billing as Record<string, unknown>) : null;
  const limit = m.effective_limit && typeof m.effective_limit === "object" ? (m.effective_limit as Record<string, unknown>) : null;
  const remaining = limit ? micros(limit.remaining) : null;
  return {
    status: typeof m.status === "string" ? m.status : "active",
    account_status: typeof m.account_status === "string" ? m.account_status : null,
    payment_required: billing?.payment_required === true,
    limit_spent: remaining !== null && remaining <= 0,
  };
}

export function blockOf(me: AccountMe | null, word: BlockedWord | null): Block | null {
  if (me?.status === "removed" || word === "removed") return "removed";
  if (me?.account_status === "suspended" || word === "suspended") return "suspended";
  if (me?.payment_required || word === "payment_required") return "payment";
  if (me?.limit_spent || word === "limit_reached") return "limit";
  return null;
}

// An account command's refusal: JSON {code, message}, anything else code
// "unknown" with the text as its message.
export function accountErrorCode(e: unknown): string {
  if (e && typeof e === "object" && typeof (e as { code?: unknown }).code === "string") return (e as { code: string }).code;
  const text = e instanceof Error ? e.message : typeof e === "string" ? e : "";
  if (text.length > 65536 || !text.trimStart().startsWith("{")) return "unknown";
  try {
    const v = JSON.parse(text) as unknown;
    return v && typeof v === "object" && typeof (v as { code?: unknown }).code === "string" ? (v as { code: string }).code : "unknown";
  } catch {
    return "unknown";
  }
}

// The whole account view as the Account section and the notices draw it;
// what is missing or of the wrong type reads as absent.
export interface AccountView {
  sub: string;
  email: string;
  kind: "individual" | "organisation";
  name: string;
  role: "admin" | "member";
  status: string;
  account_status: string;
  period: string;
  period_start: string | null;
  period_end: string | null;
  spend: Money | null;
  account_spend: Money | null;
  account_limit: Money | null;
  member_limit: Money | null;
  limit_ceiling: Money | null;
  effective: { scope: string; limit: Money | null; remaining: Money | null } | null;
  admins: string[];
  invites: { account_id: string; organisation: string; invited_by: string; expires_at: string }[];
  billing: { status: string; payment_required: boolean; can_manage: boolean; seats: number | null; seat_price: Money | null; cancel_at: string | null } | null;
}

const text = (v: unknown): string => (typeof v === "string" ? v : "");
const textOrNull = (v: unknown): string | null => (typeof v === "string" ? v : null);

export function readAccountView(v: unknown): AccountView | null {
  if (!v || typeof v !== "object" || Array.isArray(v)) return null;
  const m = v as Record<string, unknown>;
  const limit = m.effective_limit && typeof m.effective_limit === "object" ? (m.effective_limit as Record<string, unknown>) : null;
  const billing = m.billing && typeof m.billing === "object" ? (m.billing as Record<string, unknown>) : null;
  return {
    sub: text(m.sub),
    email: text(m.email),
    kind: m.account_kind === "organisation" ? "organisation" : "individual",
    name: text(m.account_name),
    role: m.role === "member" ? "member" : "admin",
    status: text(m.status) || "active",
    account_status: text(m.account_status) || "active",
    period: text(m.period),
    period_start: textOrNull(m.period_start),
    period_end: textOrNull(m.period_end),
    spend: readMoney(m.spend),
    account_spend: readMoney(m.account_spend),
    account_limit: readMoney(m.account_limit),
    member_limit: readMoney(m.member_limit),
    limit_ceiling: readMoney(m.limit_ceiling),
    effective: limit ? { scope: text(limit.scope), limit: readMoney(limit.limit), remaining: readMoney(limit.remaining) } : null,
    admins: Array.isArray(m.admins) ? m.admins.map((a) => text((a as { email?: unknown })?.email)).filter((a) => a !== "") : [],
    invites: Array.isArray(m.invites)
      ? m.invites
          .filter((i): i is Record<string, unknown> => !!i && typeof i === "object")
          .map((i) => ({ account_id: text(i.account_id), organisation: text(i.organisation), invited_by: text(i.invited_by), expires_at: text(i.expires_at) }))
      : [],
    billing: billing
      ? {
          status: text(billing.status),
          payment_required: billing.payment_required === true,
          can_manage: billing.can_manage === true,
          seats: typeof billing.seats === "number" ? billing.seats : null,
          seat_price: readMoney(billing.seat_price),
          cancel_at: textOrNull(billing.cancel_at),
        }
      : null,
  };
}

export interface Notice {
  block: Block;
  title: string;
  detail: string;
  // What its button does: open Account, the checkout, the billing portal, or none.
  action: "account" | "checkout" | "portal" | null;
}

// The blocked notice of an account, in the order the blocks are checked.
export function blockedNotice(view: AccountView | null, word: BlockedWord | null, locale?: string): Notice | null {
  const block = blockOf(view ? { status: view.status, account_status: view.account_status, payment_required: view.billing?.payment_required === true, limit_spent: !!view.effective?.remaining && view.effective.remaining.micros <= 0 } : null, word);
  if (!block) return null;
  const org = view?.kind === "organisation" ? view.name : "";
  const admins = view ? adminsText(view.admins, view.email, locale) : "";
  const askAdmin = (what: string) => (admins ? `Ask an admin — ${admins} — ${what}` : `Ask your organisation's admin ${what}`);
  if (block === "removed")
    return { block, title: `You've been removed from ${org || "your organisation"}.`, detail: "Your chats stay on this computer, read-only.", action: "account" };
  const atCeiling = !!view?.effective?.limit && !!view.limit_ceiling && view.effective.limit.micros >= view.limit_ceiling.micros;
  const mayAct = !view || view.role === "admin";
  if (block === "suspended") {
    const tail = mayAct && !atCeiling ? `Contact Quenmoor support at ${SUPPORT_ADDRESS} to sort it out.` : askAdmin("about it.");
    return { block, title: `${org || "Your account"} is suspended.`, detail: `Quenmoor can't start new work until it's restored. ${tail}`, action: null };
  }
  if (block === "payment") {
    const manager = !view || view.billing?.can_manage === true;
    const status = view?.billing?.status ?? "";
    const [title, detail, ask] =
      status === "unpaid"
        ? ["Payment failed. Update your card.", "Every retry of the last invoice failed, so Quenmoor can't start new work until it's paid. Your chats stay readable.", "update the card"]
        : status === "cancelled"
          ? ["Your subscription has ended.", "Subscribe again to keep working. Your chats stay on this computer, readable.", "subscribe again"]
          : ["Quenmoor needs a subscription to keep going.", "Open Account to see your billing.", "check the billing"];
    return { block, title, detail: manager ? detail : askAdmin(`to ${ask}.`), action: manager ? (status === "cancelled" ? "checkout" : "portal") : null };
  }
  let detail = "";
  const limit = view?.effective?.limit ?? null;
  if (view?.kind === "organisation" && view.effective?.scope === "account") detail = "The organisation has reached its monthly limit.";
  else if (limit) detail = `You've used your ${moneyText(limit, locale)} for ${limitPeriod(view!, locale)}.`;
  if (atCeiling) detail += ` That's the most any account can spend in a month for now. It starts again ${view?.period_start ? "when the billing period ends" : "on the 1st"}.`;
  else if (mayAct) detail += " You can raise the limit in Account.";
  else detail += admins ? ` Ask an admin — ${admins} — to raise it.` : " Ask your organisation's admin to raise it.";
  return { block, title: "Monthly limit reached.", detail: detail.trim(), action: mayAct ? "account" : null };
}

function limitPeriod(view: AccountView, locale?: string): string {
  if (view.period_start && view.period_end) return `${dayMonth(view.period_start, locale)} – ${dayMonth(view.period_end, locale)}`;
  if (view.period_start) return `from ${dayMonth(view.period_start, locale)}`;
  return periodText(view.period, locale);
}
