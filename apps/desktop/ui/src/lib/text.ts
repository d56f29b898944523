// Small display helpers every screen shares.

// Counted in code points, so a cut never splits a surrogate pair.
export function cut(text: string, limit: number): string {
  const chars = Array.from(text);
  if (chars.length <= limit) return text;
  return chars.slice(0, Math.max(0, limit - 1)).join("").trimEnd() + "…";
}

export function shortText(text: string, limit = 56): string {
  return cut(text.trim().replace(/\s+/g, " "), limit);
}

export function failureText(e: unknown): string {
  let text = "";
  if (e instanceof Error) text = e.message;
  else if (typeof e === "string") text = e;
  else if (e && typeof e === "object" && typeof (e as { message?: unknown }).message === "string")
    text = (e as { message: string }).message;
  else if (e !== undefined && e !== null) text = String(e);
  text = text.trim().replace(/\s+/g, " ");
  return text ? cut(text, 240) : "unknown error";
}

export function relativeTime(when: Date | string | number, now: Date = new Date()): string {
  const t = new Date(when).getTime();
  if (!Number.isFinite(t)) return "";
  const s = Math.max(0, (now.getTime() - t) / 1000);
  if (s < 60) return "now";
  if (s < 3600) return `${Math.floor(s / 60)}m`;
  if (s < 86400) return `${Math.floor(s / 3600)}h`;
  if (s < 7 * 86400) return `${Math.floor(s / 86400)}d`;
  if (s < 35 * 86400) return `${Math.floor(s / (7 * 86400))}w`;
  return new Date(t).toLocaleDateString(undefined, { day: "numeric", month: "short" });
}

const MIB = 1048576;
export function sizeText(bytes: number): string {
  if (bytes < MIB) return `${Math.max(1, Math.round(bytes / 1024))} KB`;
  return `${(bytes / MIB).toFixed(1)} MB`;
}

export function storageText(bytes: number): string {
  if (bytes >= 1024 * MIB) return `${(bytes / (1024 * MIB)).toFixed(1)} GB`;
  return sizeText(bytes);
}

export function displayPath(path: string): string {
  if (path.startsWith("\\\\?\\UNC\\")) return "\\\\" + path.slice(8);
  if (path.startsWith("\\\\?\\")) return path.slice(4);
  return path;
}

// The user's home folder as the core reported it, for showing paths in
// their "~/..." form; none until it is known.
let homeFolder: string | null = null;

export function setHomeFolder(home: unknown): void {
  const h = typeof home === "string" ? home.replace(/[\\/]+$/, "") : "";
  homeFolder = h.length > 0 && h.length <= 4096 ? h : null;
}

// A path inside the home folder as "~/..." (the home itself as "~"); any
// other path as displayPath shows it.
export function homeRelativePath(path: string): string {
  const shown = displayPath(path);
  const home = homeFolder;
  if (!home) return shown;
  if (shown === home) return "~";
  for (const sep of ["/", "\\"]) {
    if (shown.startsWith(home + sep)) return "~" + sep + shown.slice(home.length + 1);
  }
  return shown;
}

export function baseName(path: string): string {
  const parts = path.replace(/\\/g, "/").split("/").filter((p) => p !== "");
  return parts.length ? parts[parts.length - 1] : path;
}

export function plural(n: number, word: string, many = word + "s"): string {
  return `${n} ${n === 1 ? word : many}`;
}

export function duration(ms: number): string {
  const total = Math.max(0, Math.floor(ms / 1000));
  if (total < 60) return `${total}s`;
  if (total < 3600) return `${Math.floor(total / 60)}m ${total % 60}s`;
  return `${Math.floor(total / 3600)}h ${Math.floor((total % 3600) / 60)}m`;
}

export const BADGE_COLOURS = [
  "slate", "red", "orange", "amber", "lime", "green", "teal", "sky", "blue", "indigo", "violet", "pink",
] as const;

export function badgeTone(id: string): number {
  let h = 0;
  for (let i = 0; i < id.length; i++) h = (Math.imul(h, 31) + id.charCodeAt(i)) >>> 0;
  return h % 6;
}

export function initials(title: string): string {
  const words = title.split(/[\s\-_.]+/).filter((w) => w !== "");
  if (words.length >= 2) return (Array.from(words[0])[0] + Array.from(words[1])[0]).toUpperCase();
  if (words.length === 1) return Array.from(words[0]).slice(0, 2).join("").toUpperCase();
  return "?";
}

// The shortcut key: Ctrl here (the Super key belongs to the desktop).
export function shortcutLabel(key: string): string {
  return `Ctrl+${key}`;
}

export function joinNames(names: string[]): string {
  if (names.length <= 1) return names.join("");
  return names.slice(0, -1).join(", ") + " and " + names[names.length - 1];
}

// Why a project's folder can't be opened, from the error the core gave.
// How the core's sentence for a damaged settings file begins: the folder is
// there, so nothing is said of moving it back.
export const DAMAGED_SETTINGS = "Quenmoor can't read this project's settings file, ";

export function settingsDamaged(error: string | null): boolean {
  return !!error && error.startsWith(DAMAGED_SETTINGS);
}

export function unavailableReason(error: string): string {
  const e = error.toLowerCase();
  if (/no such file|cannot find|not found/.test(e))
    return "The folder can’t be found. It may have been moved or renamed, or be on a drive or network share that isn’t connected.";
  if (/permission denied|not permitted|access is denied/.test(e)) return "Quenmoor doesn’t have permission to open the folder.";
  return error;
}

// The address of a mailto: link as a reader knows it; a broken %-escape
// leaves it as it stands rather than hiding the warning it belongs to.
export function mailAddress(pathname: string): string {
  try {
    return decodeURIComponent(pathname);
  } catch {
    return pathname;
  }
}

// A stored JSON object's fields; null for text past `most` characters, text
// that is not JSON, and JSON that is not an object.
export function readJsonObject(text: string, most: number): Record<string, unknown> | null {
  if (text.length > most) return null;
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return null;
  }
  return v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
}
