// A chat's unsent work, stored under tolvane.drafts.
import { readJsonObject } from "../lib/text";

export interface Attachment {
  path: string;
  sha256: string;
  bytes: number;
  copied: boolean;
}

export interface Draft {
  projectId: string;
  text: string;
  queued: string[];
  attachments: Attachment[];
}

export const DRAFTS_KEY = "tolvane.drafts";
// The most the stored set may hold; a bigger set is refused when written, so
// whatever is stored reads back.
export const MAX_DRAFTS_TEXT = 8 * 1024 * 1024;

export function draftKey(projectId: string, sessionId: string | null): string {
  return sessionId ? sessionId : `new:${projectId}`;
}

export function isAttachment(v: unknown): v is Attachment {
  if (!v || typeof v !== "object") return false;
  const a = v as Record<string, unknown>;
  return (
    typeof a.path === "string" &&
    typeof a.sha256 === "string" &&
    typeof a.bytes === "number" &&
    Number.isFinite(a.bytes) &&
    typeof a.copied === "boolean"
  );
}

// The stored set, or null when it cannot be read (too long, not a JSON
// object): the caller must then keep it rather than write over it.
export function parseDrafts(text: string | null): Map<string, Draft> | null {
  const out = new Map<string, Draft>();
  if (!text) return out;
  const v = readJsonObject(text, MAX_DRAFTS_TEXT);
  if (!v) return null;
  for (const [key, raw] of Object.entries(v)) {
    if (!raw || typeof raw !== "object") continue;
    const r = raw as Record<string, unknown>;
    if (typeof r.projectId !== "string") continue;
    const draft: Draft = {
      projectId: r.projectId,
      text: typeof r.text === "string" ? r.text : "",
      queued: Array.isArray(r.queued) ? r.queued.filter((q): q is string => typeof q === "string") : [],
      attachments: Array.isArray(r.attachments) ? r.attachments.filter(isAttachment) : [],
    };
    if (keepDraft(draft)) out.set(key, draft);
  }
  return out;
}

export function keepDraft(d: Draft): boolean {
  return d.text.trim() !== "" || d.queued.length > 0 || d.attachments.length > 0;
}

export function serialiseDrafts(drafts: Map<string, Draft>): string {
  const obj: Record<string, Draft> = {};
  for (const [k, d] of drafts) if (keepDraft(d)) obj[k] = d;
  return JSON.stringify(obj);
}

export class DraftsTooLarge extends Error {
  constructor() {
    super("Your unsent drafts are too large to keep. Shorten this draft or send it; the drafts kept before still stand.");
  }
}

// The text to store, refused past the size a read accepts back.
export function storedDraftsText(drafts: Map<string, Draft>): string {
  const text = serialiseDrafts(drafts);
  if (text.length > MAX_DRAFTS_TEXT) throw new DraftsTooLarge();
  return text;
}

export const OPEN_CHAT_KEY = "tolvane.open-chat";

// The record of the chat on screen: a chat not yet started has no session.
export function openChatText(chat: { projectId: string; sessionId: string; started: boolean } | null): string {
  return JSON.stringify(chat ? { projectId: chat.projectId, sessionId: chat.started ? chat.sessionId : null } : null);
}

export interface OpenChat {
  projectId: string;
  sessionId: string | null;
}

export function parseOpenChat(text: string | null): OpenChat | null {
  if (!text) return null;
  try {
    const v = JSON.parse(text) as Record<string, unknown> | null;
    if (!v || typeof v !== "object" || typeof v.projectId !== "string") return null;
    return { projectId: v.projectId, sessionId: typeof v.sessionId === "string" ? v.sessionId : null };
  } catch {
    return null;
  }
}
