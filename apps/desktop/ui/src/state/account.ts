// The user's account as the page holds it: what of `account_me` decides
// whether new work may start, and which block applies, in the order the
// notices are checked (removed, suspended, payment, limit).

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
