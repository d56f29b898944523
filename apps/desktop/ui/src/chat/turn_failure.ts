// A turn the core could not run or finish (run_turn itself failed): why, in
// the product's words, and whether the user's message reached the store, so
// that the page says "saved" only when it was and hands back what was not.
import { invoke } from "../app/core";
import { unavailableReason } from "../lib/text";
import type { StreamRecord, UiEvent } from "./consumer";

const str = (v: unknown): string => (typeof v === "string" ? v : "");

export interface SentMessage {
  text: string;
  attachments: { path: string }[];
}

// The reason a failure gives: a project folder that is gone or shut says so
// as the project list does; the core's own sentences stand as they are.
export function failureReason(e: unknown): string {
  const text = String((e as Error)?.message ?? e ?? "").trim();
  return text ? unavailableReason(text) : "";
}

// The first line when the message never reached the store.
export const NOT_SENT = "Quenmoor couldn’t send this message, so it wasn’t saved.";
// The last line then: where the words went.
export const GIVEN_BACK = "Your message is back in the message box, so nothing you wrote is lost. Send it again once that’s sorted.";
// The first line when the reply broke off after it began.
export const NOT_FINISHED = "Quenmoor couldn’t save the rest of this reply. What came before it is saved, so Retry once that’s sorted.";

// The core's answer for a chat it has no record of.
export const CHAT_NOT_FOUND = "Chat could not be found";

export interface Stored {
  // The message is the chat's newest one in the store.
  message: boolean;
  // The chat has anything in the store at all.
  chat: boolean;
}

// Reads the chat from the store and walks it from its end: a finished turn
// met first means the message was not stored; the newest user message is it
// exactly when its text and attachment paths (in order) are the same. A
// failed read counts as not stored: nothing is claimed saved that may not be.
export async function whatWasStored(projectId: string, sessionId: string, sent: SentMessage): Promise<Stored> {
  // Nothing was sent with it (a continuation, a retry of what is stored).
  if (!sent.text && !sent.attachments.length) return { message: true, chat: true };
  let list: StreamRecord[];
  try {
    const all = await invoke<unknown>("chat_events", { projectId, sessionId });
    list = Array.isArray(all) ? (all as StreamRecord[]) : [];
  } catch (e) {
    // A chat the store never had is answered as not found.
    return { message: false, chat: String((e as Error)?.message ?? e) !== CHAT_NOT_FOUND };
  }
  const chat = list.length > 0;
  for (let i = list.length - 1; i >= 0; i--) {
    const ev = list[i]?.event as UiEvent | undefined;
    if (!ev) continue;
    if (ev.type === "turn_ended" && ev.reason === "complete") break;
    if (ev.type === "user_message") {
      const paths = Array.isArray(ev.attachments) ? ev.attachments.map((a: { path?: unknown }) => str(a?.path)) : [];
      const same = str(ev.text) === sent.text && JSON.stringify(paths) === JSON.stringify(sent.attachments.map((a) => a.path));
      return { message: same, chat };
    }
  }
  return { message: false, chat };
}

// The composer's text with a message given back in front of it, blank parts
// left out, a blank line between them.
export function givenBack(message: string, draft: string): string {
  return [message, draft].filter((t) => t.trim() !== "").join("\n\n");
}
