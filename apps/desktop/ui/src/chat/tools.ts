// How a tool call reads in the work log: a heading, a detail and an icon.
import { app } from "../app/app";
import { navigation } from "../app/navigation";
import type { IconName } from "../lib/icons";
import { patternWords } from "../lib/pattern_words";
import { baseName, cut, plural } from "../lib/text";

type Args = Record<string, unknown>;
const str = (v: unknown): string => (typeof v === "string" ? v : "");

function fileName(a: Args): string {
  const p = str(a.path) || str(a.filename) || str(a.name);
  return p ? baseName(p) : "";
}

function host(url: string): string {
  try {
    return new URL(url).hostname.replace(/^www\./, "");
  } catch {
    return "";
  }
}

function humanise(name: string): string {
  const spaced = name.replace(/_/g, " ").trim();
  return spaced ? spaced[0].toUpperCase() + spaced.slice(1) : "Working on the next step";
}

export function toolHeading(name: string, a: Args, actedFor: ActedFor[] | null = null): { heading: string; detail: string } {
  const f = fileName(a);
  let heading: string;
  let detail = "";
  switch (name) {
    case "list_files":
      heading = "Checking project files";
      break;
    case "read_file":
      heading = f ? `Reading ${f}` : "Reading a project file";
      break;
    case "read_docx":
      heading = f ? `Reading ${f}` : "Reading a Word document";
      break;
    case "read_pdf":
      heading = f ? `Reading ${f}` : "Reading a PDF";
      break;
    case "read_xlsx":
      heading = f ? `Reading ${f}` : "Reading a spreadsheet";
      detail = str(a.sheet);
      break;
    case "search_files":
      heading = "Searching project files";
      detail = patternWords(str(a.query));
      break;
    case "web_search":
      heading = "Searching the web";
      detail = str(a.query);
      break;
    case "read_web_page": {
      const h = host(str(a.url));
      heading = h ? `Reading ${h}` : "Reading a web page";
      detail = str(a.url);
      break;
    }
    case "create_docx":
      heading = f ? `Creating ${f}` : "Creating a Word document";
      break;
    case "edit_docx": {
      heading = f ? `Redlining ${f}` : "Redlining a Word document";
      const n = Array.isArray(a.operations) ? a.operations.length : 0;
      detail = plural(n, "tracked change");
      break;
    }
    case "create_pdf":
      heading = f ? `Creating ${f}` : "Creating a PDF";
      break;
    case "create_html":
      heading = f ? `${a.replace === true ? "Updating" : "Creating"} ${f}` : "Creating an HTML page";
      break;
    case "create_dashboard": {
      const n = str(a.name);
      heading = n ? (a.replace === true ? `Replacing the ${n} dashboard` : `Building the ${n} dashboard`) : "Building a dashboard";
      break;
    }
    case "rename_file":
      heading = str(a.from) ? `Renaming ${baseName(str(a.from))}` : "Renaming a file";
      detail = str(a.to) ? `to ${baseName(str(a.to))}` : "";
      break;
    case "delete_file":
      heading = f ? `Deleting ${f}` : "Deleting a file";
      break;
    case "run_python":
      heading = "Running a calculation";
      break;
    case "remember":
      heading =
        a.action === "remove" ? "Removing from project memory" : a.action === "replace" ? "Correcting project memory" : "Updating project memory";
      detail = str(a.fact) || str(a.old);
      break;
    case "search_chats":
      heading = "Searching earlier chats";
      detail = str(a.query);
      break;
    case "read_chat":
      heading = "Reading an earlier chat";
      break;
    case "load_skill":
      heading = str(a.name) ? `Loading the /${str(a.name)} skill` : "Loading a skill";
      break;
    case "read_skill_resource":
      heading = "Reading a skill file";
      detail = f;
      break;
    case "create_skill":
      heading = str(a.name) ? `Creating the /${str(a.name)} skill` : "Creating a skill";
      break;
    case "task_list": {
      heading = "Organising the work";
      const n = Array.isArray(a.tasks) ? a.tasks.length : 0;
      detail = plural(n, "step");
      break;
    }
    case "ask_user":
      heading = "Waiting for your answer";
      break;
    case "request_web_research":
      heading = "Web research is off";
      detail = str(a.reason);
      break;
    case "email_search":
      heading = "Searching your email";
      detail = mailSearchDetail(a);
      break;
    case "email_organise":
      heading = "Organising your email";
      detail = organiseDetail(a);
      break;
    case "email_save_attachments": {
      heading = "Saving email attachments";
      const list = [a.attachments, a.attachment_ids].find(Array.isArray) as unknown[] | undefined;
      detail = list ? plural(list.length, "attachment") : "";
      break;
    }
    case "calendar_create_event":
      heading = "Adding a calendar event";
      detail = str(a.summary);
      break;
    case "browser_open": {
      const h = host(str(a.url));
      heading = `${h ? `Opening ${h}` : "Opening a website"}${a.new_tab === true ? " in a new tab" : ""}`;
      detail = str(a.url);
      break;
    }
    // The call names a tab by its id; its title is the browser pane's.
    case "browser_switch_tab":
    case "browser_close_tab": {
      const title = navigation.browserTabLabel(str(a.tab));
      const switching = name === "browser_switch_tab";
      if (title) heading = `${switching ? "Switching to " : "Closing "}${cut(title, 80)}`;
      else heading = switching ? "Switching tabs" : "Closing a tab";
      break;
    }
    case "browser_request_user":
      heading = "Handing the browser to you";
      detail = str(a.reason);
      break;
    default:
      heading = humanise(name);
      detail = ["query", "url", "path", "filename", "subject", "prompt", "text"].map((k) => str(a[k])).find((v) => v) ?? "";
  }
  const account = accountText(name, a, actedFor);
  if (account) detail = detail ? `${detail} · ${account}` : account;
  return { heading, detail: cut(detail, 160) };
}

function mailSearchDetail(a: Args): string {
  const parts = [str(a.text) || str(a.query)];
  for (const [key, word] of [["from", "from"], ["to", "to"], ["subject", "subject"], ["folder", "in"]] as const)
    if (str(a[key])) parts.push(`${word} ${str(a[key])}`);
  if (a.unread === true) parts.push("unread");
  if (a.has_attachment === true) parts.push("with attachments");
  if (a.starred === true) parts.push("starred");
  return parts.filter((p) => p).join(", ");
}

function organiseDetail(a: Args): string {
  const threads = Array.isArray(a.thread_ids) ? a.thread_ids.length : 0;
  const changes: string[] = [];
  if (str(a.move_to)) changes.push(str(a.move_to));
  if (a.archive === true) changes.push("archived");
  if (a.mark === "read" || a.mark === "unread") changes.push(a.mark);
  if (a.star === true) changes.push("starred");
  if (a.star === false) changes.push("unstarred");
  const tags = (v: unknown) => (Array.isArray(v) ? v.filter((t): t is string => typeof t === "string" && t !== "") : []);
  changes.push(...tags(a.add_tags));
  changes.push(...tags(a.remove_tags).map((t) => `not ${t}`));
  return `${plural(threads, "thread")}${changes.length ? ` → ${changes.join(", ")}` : ""}`;
}

// The account a mail or calendar step acted for: the result's own word, else
// the call's. No connected account is known to the page yet, so an address
// reads as unknown unless it came through the old Google-only tools.
export interface ActedFor {
  provider: string;
  account_id: string;
  email: string;
  label: string;
}

function accountText(name: string, a: Args, actedFor: ActedFor[] | null): string {
  if (!/^(email_|gmail_|calendar_)/.test(name)) return "";
  if (actedFor && actedFor.length) return actedFor.length === 1 ? actedFor[0].label || actedFor[0].email : "all accounts";
  const account = str(a.account);
  if (!account) return "";
  if (account === "all") return "all accounts";
  const lower = account.toLowerCase();
  const matches = (k: { email: string; account_id: string }) => k.email.toLowerCase() === lower || k.account_id.toLowerCase() === lower;
  const google = app.connected.google.find(matches);
  if (google) return `${google.email} (Google)`;
  const microsoft = app.connected.microsoft.find(matches);
  if (microsoft) return `${microsoft.email} (Microsoft)`;
  return `${account} ${name.startsWith("gmail_") ? "(Google)" : "(unknown account)"}`;
}

export function readActedFor(v: unknown): ActedFor[] | null {
  if (!Array.isArray(v)) return null;
  const out: ActedFor[] = [];
  for (const item of v.slice(0, 50)) {
    if (!item || typeof item !== "object") continue;
    const r = item as Record<string, unknown>;
    out.push({ provider: str(r.provider), account_id: str(r.account_id), email: str(r.email), label: str(r.label) });
  }
  return out.length ? out : null;
}

export function toolIcon(name: string): IconName {
  if (["web_search", "search_files", "email_search", "gmail_search_threads", "search_chats"].includes(name)) return "search";
  if (name === "read_web_page" || name.startsWith("browser_")) return "globe";
  if (name === "list_files") return "folder";
  if (name === "delete_file") return "trash";
  if (name === "remember") return "memory";
  if (name === "ask_user") return "alert";
  if (name.startsWith("email_") || name.startsWith("gmail_")) return "mail";
  if (name.startsWith("calendar_")) return "calendar";
  if (name.includes("skill")) return "sparkles";
  if (name.startsWith("create_") || name === "rename_file" || name === "edit_docx") return "compose";
  if (name.startsWith("read")) return "file";
  return "settings";
}

export const ERROR_SENTENCES: Record<string, [string, boolean]> = {
  network: ["Quenmoor can't reach its servers. Check your internet connection. Your work is saved, so Retry when you're back online.", true],
  server_busy: ["Quenmoor's servers are busy right now. Your work is saved, so Retry in a minute.", true],
  server_error: ["Quenmoor's servers had a problem with this reply. Your work is saved, so Retry. If it keeps happening, contact support with the reference.", true],
  model_unavailable: ["This model isn't available on Quenmoor's servers right now. Retry later, or choose another model.", true],
  too_many_replies: ["Too many replies are running at once on your account. Wait for one to finish, then Retry.", true],
  interrupted: ["The connection broke before this reply finished. Your work is saved, so Retry to carry on.", true],
  reply_cut_short: ["The model stopped before this reply was finished. Retry, or ask for a shorter answer.", true],
  provider: ["Quenmoor's servers couldn't finish this reply. Your work is saved, so Retry.", true],
  turn_setup: ["Quenmoor couldn't start this reply. Your work is saved, so Retry.", true],
  account: ["Your Quenmoor account can't run work right now. Open Settings to see why.", false],
  context_overflow: ["This chat is too long for the model to read. Start a new chat to carry on.", false],
  pre_model_policy: ["A safety check stopped this reply before it reached the model.", false],
  images: ["Quenmoor couldn't load the images in this message. Attach them again, then send.", false],
};

// The reply the core ends a turn with when this build has no model to reach:
// said as it is, and never offered again, since no retry can succeed.
export const ACCOUNTS_OFF_REPLY = "This build has Quenmoor accounts off, so it can't chat: model calls go through a signed-in account.";

export function errorSentence(kind: unknown, message?: unknown): { sentence: string; retry: boolean } {
  if (kind === "turn_setup" && message === ACCOUNTS_OFF_REPLY) return { sentence: ACCOUNTS_OFF_REPLY, retry: false };
  const hit = typeof kind === "string" ? ERROR_SENTENCES[kind] : undefined;
  if (hit) return { sentence: hit[0], retry: hit[1] };
  return {
    sentence: "Something went wrong with this reply. Your work is saved, so Retry. If it keeps happening, contact support with the reference.",
    retry: false,
  };
}

export function reference(requestId: unknown): string | null {
  return typeof requestId === "string" && /^[A-Za-z0-9-]{1,64}$/.test(requestId) ? requestId : null;
}
