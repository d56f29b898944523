// The data of approval and question cards, read defensively: a card that
// breaks any rule is not drawn as a form, so malformed data never blocks a chat.

export interface TextField {
  kind: "text_field";
  id: string;
  label: string;
  header?: string;
  placeholder?: string;
  value?: string;
  multiline: boolean;
  required: boolean;
}
export interface Choice {
  kind: "choice";
  id: string;
  label: string;
  header?: string;
  options: string[];
  allowOther: boolean;
}
export interface EmailDraft {
  kind: "email_draft";
  id: string;
  to: string[];
  cc: string[];
  subject: string;
  body: string;
  attachments: string[];
}
export type Component = TextField | Choice | EmailDraft;
export interface Card {
  components: Component[];
  fallback: string;
}

const isText = (v: unknown): v is string => typeof v === "string";
const optText = (v: unknown): boolean => v === undefined || isText(v);
const isTextList = (v: unknown): v is string[] => Array.isArray(v) && v.every(isText);

export function validateCard(raw: unknown): Card | null {
  if (!raw || typeof raw !== "object" || Array.isArray(raw)) return null;
  const c = raw as Record<string, unknown>;
  if (c.catalogue_version !== 1) return null;
  if (!Array.isArray(c.components) || c.components.length === 0) return null;
  const components: Component[] = [];
  for (const item of c.components) {
    if (!item || typeof item !== "object") return null;
    const x = item as Record<string, unknown>;
    if (!isText(x.id) || x.id === "") return null;
    if (x.kind === "text_field") {
      if (!isText(x.label) || !optText(x.header) || !optText(x.placeholder) || !optText(x.value)) return null;
      components.push({
        kind: "text_field", id: x.id, label: x.label,
        header: x.header as string | undefined, placeholder: x.placeholder as string | undefined,
        value: x.value as string | undefined,
        multiline: x.multiline === true, required: x.required !== false,
      });
    } else if (x.kind === "choice") {
      if (!isText(x.label) || !optText(x.header)) return null;
      if (!isTextList(x.options) || x.options.length === 0) return null;
      components.push({
        kind: "choice", id: x.id, label: x.label, header: x.header as string | undefined,
        options: x.options, allowOther: x.allow_other !== false,
      });
    } else if (x.kind === "email_draft") {
      const listOrNone = (v: unknown) => v === undefined || isTextList(v);
      if (!isTextList(x.to) || !listOrNone(x.cc) || !isText(x.subject) || !isText(x.body) || !listOrNone(x.attachments)) return null;
      components.push({
        kind: "email_draft", id: x.id, to: x.to, cc: (x.cc as string[]) ?? [], subject: x.subject, body: x.body,
        attachments: (x.attachments as string[]) ?? [],
      });
    } else return null;
  }
  return { components, fallback: isText(c.fallback) ? c.fallback : "" };
}

export interface Answer {
  id: string;
  value: string | null;
  skipped: boolean;
}
export interface CardAnswers {
  answers: Answer[];
  skipped_all: boolean;
}

export function readAnswers(raw: unknown): CardAnswers | null {
  if (!raw || typeof raw !== "object") return null;
  const r = raw as Record<string, unknown>;
  if (!Array.isArray(r.answers)) return null;
  const answers: Answer[] = [];
  for (const a of r.answers) {
    if (!a || typeof a !== "object" || !isText((a as Record<string, unknown>).id)) continue;
    const x = a as Record<string, unknown>;
    answers.push({ id: x.id as string, value: isText(x.value) ? x.value : null, skipped: x.skipped === true });
  }
  return { answers, skipped_all: r.skipped_all === true };
}

export function answerable(card: Card): (TextField | Choice)[] {
  return card.components.filter((c): c is TextField | Choice => c.kind !== "email_draft");
}

export function continueAnswers(card: Card, values: Map<string, string>): CardAnswers {
  return {
    answers: answerable(card).map((c) => {
      const v = (values.get(c.id) ?? "").trim();
      return { id: c.id, value: v === "" ? null : v, skipped: false };
    }),
    skipped_all: false,
  };
}

export function skipAnswers(card: Card | null): CardAnswers {
  return {
    answers: card ? answerable(card).map((c) => ({ id: c.id, value: null, skipped: true })) : [],
    skipped_all: true,
  };
}

export function isRequired(c: TextField | Choice): boolean {
  return c.kind === "choice" || c.required;
}

export function canContinue(card: Card, values: Map<string, string>): boolean {
  return answerable(card).every((c) => !isRequired(c) || (values.get(c.id) ?? "").trim() !== "");
}

// An e-mail body as text pieces and [[gaps]].
export type BodyPiece = { text: string } | { gap: string };

export function parseBody(body: string): BodyPiece[] | null {
  const out: BodyPiece[] = [];
  let at = 0;
  while (at < body.length) {
    const open = body.indexOf("[[", at);
    if (open < 0) {
      out.push({ text: body.slice(at) });
      break;
    }
    if (open > at) out.push({ text: body.slice(at, open) });
    const close = body.indexOf("]]", open + 2);
    if (close < 0) return null;
    const label = body.slice(open + 2, close);
    if (!validLabel(label)) return null;
    out.push({ gap: label });
    at = close + 2;
  }
  return out;
}

function validLabel(label: string): boolean {
  if (label.trim() === "" || label !== label.trim()) return false;
  if (Array.from(label).length > 40) return false;
  return !/[[\]\u0000-\u001f\u007f-\u009f]/.test(label);
}

export interface EmailCard {
  draft: EmailDraft;
  pieces: BodyPiece[];
  send: boolean;
  reply: boolean;
  tainted: boolean;
}

export function readEmail(raw: unknown): EmailCard | null {
  if (!raw || typeof raw !== "object") return null;
  const e = raw as Record<string, unknown>;
  const card = validateCard(e.card);
  if (!card || card.components.length !== 1 || card.components[0].kind !== "email_draft") return null;
  const draft = card.components[0];
  const pieces = parseBody(draft.body);
  if (!pieces) return null;
  return { draft, pieces, send: e.send === true, reply: e.reply === true, tainted: e.tainted === true };
}

export function assembleBody(pieces: BodyPiece[], values: Map<string, string>): string {
  return pieces
    .map((p) => {
      if ("text" in p) return p.text;
      const v = values.get(p.gap) ?? "";
      return v.trim() === "" ? `[[${p.gap}]]` : v;
    })
    .join("");
}

export const hasGapPair = (text: string): boolean => /\[\[[\s\S]*?\]\]/.test(text);

export function gapsLeft(pieces: BodyPiece[], values: Map<string, string>, wholeText: string | null): number {
  if (wholeText !== null) return hasGapPair(wholeText) ? 1 : 0;
  const open = new Set<string>();
  for (const p of pieces) if ("gap" in p && (values.get(p.gap) ?? "").trim() === "") open.add(p.gap);
  return open.size;
}

export function emailHint(email: EmailCard, left: number, subject: string, wholeText: boolean): string {
  if (left > 0 && email.send) {
    if (wholeText) return "Fill in every [[…]] gap before it can be sent.";
    return left === 1 ? "Fill in the gap to send." : `Fill in the ${left} gaps to send.`;
  }
  if (left > 0) {
    return left === 1
      ? "A gap you leave empty stays in the draft as [Label]."
      : "Gaps you leave empty stay in the draft as [Label].";
  }
  if (email.send && !email.reply && hasGapPair(subject)) return "Fill in the [[…]] gap in the subject before it can be sent.";
  return "";
}

export function emailCanApprove(email: EmailCard, body: string, subject: string): boolean {
  if (body.trim() === "") return false;
  if (!email.reply && subject.trim() === "") return false;
  if (email.send && (hasGapPair(body) || (!email.reply && hasGapPair(subject)))) return false;
  return true;
}

export function emailChoice(email: EmailCard, body: string, subject: string): Record<string, string> {
  return email.reply ? { body } : { subject, body };
}

// The Word selection: null when every change is ticked.
export function docxChoice(ticked: boolean[]): number[] | null {
  if (ticked.every(Boolean)) return null;
  return ticked.flatMap((t, i) => (t ? [i] : []));
}

// Shows invisible and control characters of a body excerpt as escapes.
export function visibleExcerpt(text: string): { text: string; cutFrom: number | null } {
  const trimmed = text.trim();
  const chars = Array.from(trimmed);
  const cutText = chars.length > 600 ? chars.slice(0, 600).join("") + "…" : trimmed;
  const shown = cutText.replace(/[\u0000-\u0008\u000b-\u001f\u007f-\u009f\u200b-\u200f\u202a-\u202e\u2060-\u2064\ufeff]/g, (c) =>
    `\\u${c.charCodeAt(0).toString(16).padStart(4, "0")}`,
  );
  return { text: shown, cutFrom: chars.length > 600 ? chars.length : null };
}
