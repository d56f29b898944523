// The project files a chat refers to, for the files panel's "This chat":
// references are gathered from the chat's records as they are drawn, then
// matched against the project's file list.
import { baseName } from "./text";
import { projectRelative } from "./files";

// A record of a chat's log, as far as its references go.
interface UiEvent {
  type: string;
  [field: string]: unknown;
}

const KEYS = new Set(["path", "file", "filename", "attachment", "preview"]);
// Nested values deeper than this are not looked into: a tool's arguments are
// JSON from outside.
const MAX_DEPTH = 16;
const MAX_REFS_PER_EVENT = 1000;

export function normaliseRef(ref: string): string | null {
  let r = ref.trim().replace(/\\/g, "/");
  if (/^file:\/\//i.test(r)) r = r.slice(7);
  while (r.startsWith("./")) r = r.slice(2);
  if (!r) return null;
  const parts = r.split("/");
  if (parts.some((p) => p === ".quenmoor")) return null;
  return r;
}

function walk(v: unknown, out: string[], depth: number, underKey: boolean): void {
  if (out.length >= MAX_REFS_PER_EVENT || depth > MAX_DEPTH) return;
  if (typeof v === "string") {
    if (underKey) out.push(v);
    return;
  }
  if (Array.isArray(v)) {
    for (const item of v) walk(item, out, depth + 1, underKey);
    return;
  }
  if (v && typeof v === "object")
    for (const [k, item] of Object.entries(v as Record<string, unknown>)) walk(item, out, depth + 1, KEYS.has(k.toLowerCase()));
}

// The references a record carries in its fields (not in its text).
export function refsOfRecord(ev: UiEvent): string[] {
  const found: string[] = [];
  switch (ev.type) {
    case "user_message":
      walk(ev.attachments, found, 0, false);
      break;
    case "approval_requested":
      walk({ preview: ev.preview }, found, 0, false);
      break;
    case "tool_call":
      walk(ev.args, found, 0, false);
      break;
    case "tool_result":
      walk(ev.provenance, found, 0, false);
      walk(ev.content, found, 0, false);
      break;
    case "file_staged":
    case "file_written":
      if (typeof ev.path === "string") found.push(ev.path);
      break;
  }
  return found.map(normaliseRef).filter((r): r is string => r !== null);
}

interface Folder {
  name: string;
  path: string;
}

// The project files named in a text, by full path or base name (case
// ignored).
export function filesInText(text: string, files: string[]): string[] {
  if (!text) return [];
  const t = text.toLowerCase();
  return files.filter((f) => t.includes(f.toLowerCase()) || t.includes(baseName(f).toLowerCase()));
}

// The project files the references name, in the project's order.
export function chatFiles(files: string[], refs: Iterable<string>, root: string, folders: Folder[]): string[] {
  const wanted = new Set<string>();
  for (const r of refs) {
    const mine = projectRelative(r, root, folders);
    if (mine !== null) wanted.add(mine.toLowerCase());
  }
  if (!wanted.size) return [];
  const byName = new Map<string, number>();
  for (const f of files) {
    const b = baseName(f).toLowerCase();
    byName.set(b, (byName.get(b) ?? 0) + 1);
  }
  return files.filter((f) => {
    const path = f.toLowerCase();
    const bare = baseName(f).toLowerCase();
    for (const w of wanted) {
      if (w === path || w.endsWith("/" + path)) return true;
      if (!w.includes("/") && w === bare && byName.get(bare) === 1) return true;
    }
    return false;
  });
}
