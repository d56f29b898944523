// What the page reads of the core's answers, checked as it is read: an
// answer of the wrong shape is refused with a sentence, never half-used.

export interface FolderView {
  name: string;
  path: string;
  writable: boolean;
  available: boolean;
}

export interface ProjectIcon {
  kind: "initials" | "preset" | "image";
  name?: string;
}

export interface ProjectView {
  id: string;
  root: string;
  title: string;
  icon: ProjectIcon | null;
  color: string | null;
  folders: FolderView[];
  iconImage: string | null;
  files: string[];
  filesTruncated: boolean;
  memory: string;
  memoryNotice: string | null;
  memoryRevision: string;
  memoryError: string | null;
}

export interface ChatSummary {
  id: string;
  title: string;
  started_at: string;
  last_seq: number;
  last_active: string | null;
  // Part of its events lie on a damaged part of the store's file.
  damaged?: boolean;
}

const text = (v: unknown): v is string => typeof v === "string";

export function readProject(v: unknown): ProjectView {
  if (!v || typeof v !== "object") throw new Error("The project came back in a form Quenmoor can't read.");
  const p = v as Record<string, unknown>;
  const config = (p.config && typeof p.config === "object" ? p.config : {}) as Record<string, unknown>;
  const id = text(config.id) ? config.id : text(p.id) ? p.id : null;
  if (!text(p.root) || !id) throw new Error("The project came back in a form Quenmoor can't read.");
  const icon = config.icon && typeof config.icon === "object" ? (config.icon as Record<string, unknown>) : null;
  return {
    id,
    root: p.root,
    title: text(p.title) ? p.title : text(config.title) ? config.title : p.root,
    icon:
      icon && (icon.kind === "initials" || icon.kind === "preset" || icon.kind === "image")
        ? { kind: icon.kind, name: text(icon.name) ? icon.name : undefined }
        : null,
    color: text(config.color) ? config.color : null,
    folders: Array.isArray(p.folders)
      ? p.folders
          .filter((f): f is Record<string, unknown> => !!f && typeof f === "object" && text((f as Record<string, unknown>).path))
          .map((f) => ({
            name: text(f.name) ? f.name : (f.path as string),
            path: f.path as string,
            writable: f.writable === true,
            available: f.available !== false,
          }))
      : [],
    iconImage: text(p.icon_image) && p.icon_image.startsWith("data:image/png;base64,") ? p.icon_image : null,
    files: Array.isArray(p.files) ? p.files.filter(text).slice(0, 5000) : [],
    filesTruncated: p.files_truncated === true,
    memory: text(p.memory) ? p.memory : "",
    memoryNotice: text(p.memory_notice) ? p.memory_notice : null,
    memoryRevision: text(p.memory_revision) ? p.memory_revision : "",
    memoryError: text(p.memory_error) ? p.memory_error : null,
  };
}

export function readChats(v: unknown): ChatSummary[] {
  if (!Array.isArray(v)) throw new Error("The chat list came back in a form Quenmoor can't read.");
  return v
    .filter((c): c is Record<string, unknown> => !!c && typeof c === "object" && text((c as Record<string, unknown>).id))
    .map((c) => ({
      id: c.id as string,
      title: text(c.title) && c.title.trim() ? c.title : "New chat",
      started_at: text(c.started_at) ? c.started_at : "",
      last_seq: typeof c.last_seq === "number" ? c.last_seq : 0,
      last_active: text(c.last_active) ? c.last_active : null,
      damaged: c.damaged === true,
    }));
}
