// The words of the account screens: money, typed amounts, the sentences for
// the account's refusals, the address check and the small helpers the
// sign-in screen and the Account section share. Pure functions.

export const EXAMPLE_ADDRESS = "you@yourcompany.com";
export const EXAMPLE_COLLEAGUE = "colleague@yourcompany.com";
export const SUPPORT_ADDRESS = "support@quenmoor.com";
export const PRIVACY_URL = "https://quenmoor.com/privacy";

export interface Money {
  micros: number;
  currency: string;
}

export function readMoney(v: unknown): Money | null {
  if (!v || typeof v !== "object") return null;
  const m = v as { micros?: unknown; currency?: unknown };
  if (typeof m.micros !== "number" || !Number.isFinite(m.micros)) return null;
  return { micros: m.micros, currency: typeof m.currency === "string" ? m.currency : "AUD" };
}

// Currency with two decimals of micros ÷ 1,000,000, in the user's locale.
export function moneyText(m: Money | null, locale?: string): string {
  if (!m) return "";
  return new Intl.NumberFormat(locale, { style: "currency", currency: m.currency || "AUD", minimumFractionDigits: 2, maximumFractionDigits: 2 }).format(m.micros / 1_000_000);
}

export function currencySymbol(currency: string, locale?: string): string {
  const part = new Intl.NumberFormat(locale, { style: "currency", currency: currency || "AUD" }).formatToParts(0).find((p) => p.type === "currency");
  return part?.value ?? "$";
}

// A typed amount as micros, from its digits alone (never through floating
// point): spaces and commas go, leading characters that are not digits or
// "." go, and what is left must be digits with at most two decimals. None
// when it is not an amount.
export function parseAmount(text: string): number | null {
  const cleaned = text.replace(/[\s,]/g, "").replace(/^[^0-9.]+/, "");
  const m = /^(?:(\d+)(?:\.(\d{1,2}))?|\.(\d{1,2}))$/.exec(cleaned);
  if (!m) return null;
  const whole = m[1] ?? "0";
  const fraction = (m[2] ?? m[3] ?? "").padEnd(2, "0");
  const micros = (BigInt(whole) * 100n + BigInt(fraction)) * 10_000n;
  return micros > BigInt(Number.MAX_SAFE_INTEGER) ? null : Number(micros);
}

// The amount as typed into the limit field: two decimals, no grouping.
export function amountField(m: Money | null): string {
  if (!m) return "";
  const cents = Math.round(m.micros / 10_000);
  const sign = cents < 0 ? "-" : "";
  const abs = Math.abs(cents);
  return `${sign}${Math.floor(abs / 100)}.${String(abs % 100).padStart(2, "0")}`;
}

export interface AccountError {
  code: string;
  message: string;
}

// An account command's refusal: JSON {code, message}; anything else reads
// as code "unknown" with the text as its message.
export function readAccountError(e: unknown): AccountError {
  if (e && typeof e === "object" && typeof (e as { code?: unknown }).code === "string") {
    const o = e as { code: string; message?: unknown };
    return { code: o.code, message: typeof o.message === "string" ? o.message : "" };
  }
  const text = e instanceof Error ? e.message : typeof e === "string" ? e : "";
  if (text.length <= 65536 && text.trimStart().startsWith("{")) {
    try {
      const v = JSON.parse(text) as { code?: unknown; message?: unknown };
      if (v && typeof v === "object" && typeof v.code === "string") return { code: v.code, message: typeof v.message === "string" ? v.message : "" };
    } catch {
      // not JSON: the text itself
    }
  }
  return { code: "unknown", message: text };
}

const NETWORK = "Quenmoor can't reach its servers. Check your internet connection and try again.";
const OTHER = "Something went wrong. Try again.";

export function signInErrorText(e: AccountError): string {
  switch (e.code) {
    case "wrong_code":
      return "That code isn't right. Check the email we sent and try again.";
    case "code_expired":
      return "That code has expired. Send a new one to keep going.";
    case "new_code_needed":
      return e.message || "That code can't be used any more. Send a new one to keep going.";
    case "signup_closed":
      return "Quenmoor is invite-only for now. If your organisation uses Quenmoor, ask an admin to invite this email.";
    case "network":
      return NETWORK;
    case "adopted_by_other":
      return e.message || "This computer's Quenmoor data belongs to another account.";
    default:
      return e.message || OTHER;
  }
}

// `who` is the address the call concerned, where it has one.
export function accountErrorText(e: AccountError, who?: string): string {
  switch (e.code) {
    case "email_has_account":
      return `${who || "That email"} already has a Quenmoor account. Ask them to use their work email.`;
    case "already_member":
      return who ? `${who} is already in this organisation.` : "They are already in this organisation.";
    case "invite_exists":
      return `${who || "That email"} already has a pending invite to another organisation.`;
    case "last_admin":
      return "An organisation needs at least one admin. Make someone else an admin first.";
    case "forbidden":
      return "Only the organisation's admins can do that.";
    case "already_organisation":
      return "This account is already an organisation.";
    case "not_found":
      return "That member or invite isn't there any more.";
    case "network":
      return NETWORK;
    case "removed":
      return "You've been removed from this organisation, so its settings are read-only.";
    case "suspended":
      return "This account is suspended, so its settings can't change right now.";
    case "payment_required":
      return "This account needs a subscription before it can do that.";
    default:
      return e.message || OTHER;
  }
}

// No spaces, something on each side of one at sign, and a dot with
// something on each side in the part after it.
export function validAddress(text: string): boolean {
  const t = text.trim();
  if (t === "" || /\s/.test(t)) return false;
  const at = t.indexOf("@");
  if (at < 1 || at !== t.lastIndexOf("@")) return false;
  return /.\../.test(t.slice(at + 1));
}

// "We sent a 6-digit code to …" ("an" before 8).
export function codeSentText(digits: number, address: string): string {
  return `We sent ${digits === 8 || digits === 11 || digits === 18 ? "an" : "a"} ${digits}-digit code to ${address}. It can take a minute to arrive.`;
}

// The avatar's letters from an address's local part.
export function avatarInitials(address: string): string {
  const local = address.split("@")[0] ?? "";
  const parts = local.split(/[._-]/).filter((p) => p !== "");
  if (parts.length >= 2) return (Array.from(parts[0])[0] + Array.from(parts[1])[0]).toUpperCase();
  if (parts.length === 1) return Array.from(parts[0]).slice(0, 2).join("").toUpperCase();
  return "?";
}

// The admins' addresses other than the user's own, as alternatives: a, b or c.
export function adminsText(admins: string[], own: string, locale?: string): string {
  const others = admins.filter((a) => a.toLowerCase() !== own.toLowerCase());
  if (others.length === 0) return "";
  return new Intl.ListFormat(locale ?? "en", { type: "disjunction" }).format(others);
}

export interface MemberRow {
  sub: string;
  email: string;
  status: string;
}

// Removed last, then the user first, then by address.
export function orderMembers<T extends MemberRow>(members: T[], ownSub: string): T[] {
  return [...members].sort((a, b) => {
    const ra = a.status === "removed" ? 1 : 0;
    const rb = b.status === "removed" ? 1 : 0;
    if (ra !== rb) return ra - rb;
    const ma = a.sub === ownSub ? 0 : 1;
    const mb = b.sub === ownSub ? 0 : 1;
    if (ma !== mb) return ma - mb;
    return a.email < b.email ? -1 : a.email > b.email ? 1 : 0;
  });
}

// "YYYY-MM" as month and year; other text unchanged.
export function periodText(period: string, locale?: string): string {
  const m = /^(\d{4})-(\d{2})$/.exec(period);
  if (!m) return period;
  const when = new Date(Date.UTC(Number(m[1]), Number(m[2]) - 1, 1));
  return new Intl.DateTimeFormat(locale ?? "en-AU", { month: "long", year: "numeric", timeZone: "UTC" }).format(when);
}

export function dayMonth(iso: string, locale?: string): string {
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return iso;
  return new Intl.DateTimeFormat(locale ?? "en-AU", { day: "numeric", month: "short" }).format(d);
}
