// What the archive in Settings lists: archived chats of opened projects,
// archived opened projects, and archived projects whose folders can't be
// opened, filtered by kind and by a search over their titles and paths.
import type { Entry } from "../app/app";

export type ArchiveFilter = "all" | "chats" | "projects";

export type ArchiveItem =
  | { kind: "chat"; projectId: string; sessionId: string; title: string; projectTitle: string; startedAt: string }
  | { kind: "project"; projectId: string; title: string; root: string; chats: number; files: number }
  | { kind: "unavailable"; root: string; id: string; title: string; error: string | null; opening: boolean };

export interface ArchiveLists {
  chats: ArchiveItem[];
  projects: ArchiveItem[];
  unavailable: ArchiveItem[];
}

export function archiveLists(entries: Entry[], archivedProjects: Set<string>, archivedChats: string[]): ArchiveLists {
  const out: ArchiveLists = { chats: [], projects: [], unavailable: [] };
  const chatIds = new Set(archivedChats);
  for (const e of entries) {
    if (e.kind === "unopened") {
      if (e.id && archivedProjects.has(e.id))
        out.unavailable.push({ kind: "unavailable", root: e.root, id: e.id, title: e.title, error: e.error, opening: e.opening });
      continue;
    }
    const p = e.project;
    if (archivedProjects.has(p.id))
      out.projects.push({ kind: "project", projectId: p.id, title: p.title, root: p.root, chats: (e.chats ?? []).length, files: p.files.length });
    for (const c of e.chats ?? [])
      if (chatIds.has(c.id))
        out.chats.push({ kind: "chat", projectId: p.id, sessionId: c.id, title: c.title, projectTitle: p.title, startedAt: c.started_at });
  }
  return out;
}

// The counts the tabs show: every archived project (opened or not) and
// every archived chat of an opened project.
export function archiveCounts(lists: ArchiveLists): Record<ArchiveFilter, number> {
  const projects = lists.projects.length + lists.unavailable.length;
  return { all: projects + lists.chats.length, chats: lists.chats.length, projects };
}

function matches(item: ArchiveItem, q: string): boolean {
  const has = (s: string) => s.toLowerCase().includes(q);
  if (item.kind === "chat") return has(item.title) || has(item.projectTitle);
  return has(item.title) || has(item.root);
}

// All lists chats, then projects, then unavailable projects; Projects lists
// projects, then unavailable ones. The query is trimmed and matched without
// regard to case.
export function archiveRows(lists: ArchiveLists, filter: ArchiveFilter, query: string): ArchiveItem[] {
  const q = query.trim().toLowerCase();
  const rows =
    filter === "chats"
      ? lists.chats
      : filter === "projects"
        ? [...lists.projects, ...lists.unavailable]
        : [...lists.chats, ...lists.projects, ...lists.unavailable];
  return q ? rows.filter((r) => matches(r, q)) : rows;
}

// A chat's start as day, short month and year ("3 Mar 2026"); "" when the
// stored time can't be read.
export function startDate(when: string): string {
  const d = new Date(when);
  if (!when || Number.isNaN(d.getTime())) return "";
  return d.toLocaleDateString(undefined, { day: "numeric", month: "short", year: "numeric" });
}
