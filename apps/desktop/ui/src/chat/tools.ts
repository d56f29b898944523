// How a tool call reads in the work log: a heading, a detail and an icon.
import type { IconName } from "../lib/icons";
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

export function toolHeading(name: string, a: Args): { heading: string; detail: string } {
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
      detail = str(a.query);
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
    default:
      heading = humanise(name);
      detail = ["query", "url", "path", "filename", "subject", "prompt", "text"].map((k) => str(a[k])).find((v) => v) ?? "";
  }
  return { heading, detail: cut(detail, 160) };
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

export function errorSentence(kind: unknown): { sentence: string; retry: boolean } {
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
