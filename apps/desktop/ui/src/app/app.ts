// The page's shared state: the store layer, the project list, the current
// project and the chat states. The page's start wires the redraw hooks here,
// so that screens redraw one another without importing one another.
import type { ChatState } from "../state/chat_state";
import type { Draft } from "../state/drafts";
import type { Task } from "../state/tasks";
import { StateStore } from "../state/kv";
import type { ChatSummary, ProjectView } from "./model";
import { invoke, reportFailure } from "./core";

export interface OpenedEntry {
  kind: "opened";
  project: ProjectView;
  chats: ChatSummary[] | null;
  loadCounter: number;
  // Why the newest read of its chat list failed; cleared when one works.
  chatsError?: string | null;
}

export interface UnopenedEntry {
  kind: "unopened";
  root: string;
  id: string | null;
  title: string;
  look: { icon: unknown; color: string | null };
  error: string | null;
  opening: boolean;
  // A project whose settings file is damaged keeps its chats readable: they
  // live in the store, under the id the page knew it by.
  chats?: ChatSummary[] | null;
}

export type Entry = OpenedEntry | UnopenedEntry;

export const app = {
  state: new StateStore((c, a) => invoke(c, a), reportFailure),
  entries: [] as Entry[],
  archivedProjects: new Set<string>(),
  archivedChats: [] as string[],
  currentProjectId: null as string | null,
  chats: new Map<string, ChatState>(),
  current: null as ChatState | null,
  drafts: new Map<string, Draft>(),
  draftsLoaded: false,
  ready: false,
  listed: false,
  demo: false,
  accountsEnabled: false,
  viewCounter: 0,
  // The invocable skills of the current project, for the composer's slash list.
  skills: [] as { name: string; description: string; hint: string }[],
  // The saved tasks from the scheduler's last answer, for the Tasks panel
  // and the composer's slash list.
  tasks: [] as Task[],
  // The connected mail and calendar accounts, kept from boot and from each
  // draw of Settings › Connections, so activity lines name an account by
  // its label or address.
  connected: { google: [] as KnownAccount[], microsoft: [] as KnownAccount[] },
};

export interface KnownAccount {
  account_id: string;
  email: string;
  label: string | null;
  enabled: boolean;
  scopes: string[];
}

// The accounts of a status answer ({accounts: [...]}), malformed ones left out.
export function knownAccounts(v: unknown): KnownAccount[] {
  const list = v && typeof v === "object" ? (v as { accounts?: unknown }).accounts : null;
  if (!Array.isArray(list)) return [];
  const out: KnownAccount[] = [];
  for (const a of list.slice(0, 100)) {
    if (!a || typeof a !== "object") continue;
    const r = a as Record<string, unknown>;
    if (typeof r.account_id !== "string" || typeof r.email !== "string") continue;
    out.push({
      account_id: r.account_id,
      email: r.email,
      label: typeof r.label === "string" && r.label !== "" ? r.label : null,
      enabled: r.enabled !== false,
      scopes: Array.isArray(r.scopes) ? r.scopes.filter((s): s is string => typeof s === "string") : [],
    });
  }
  return out;
}

// Reads both account lists; a list that cannot be read stays as it was.
export async function loadConnectedAccounts(): Promise<void> {
  const [google, microsoft] = await Promise.all([
    invoke("google_status").catch(() => null),
    invoke("microsoft_status").catch(() => null),
  ]);
  if (google !== null) app.connected.google = knownAccounts(google);
  if (microsoft !== null) app.connected.microsoft = knownAccounts(microsoft);
}

// A build without account settings has no model to chat with; Settings and
// the composer say so in these words.
export const ACCOUNTS_OFF_NOTE = "Development build: Quenmoor accounts are off, so this build can't chat.";

export const hooks = {
  redrawSidebar: () => {},
  redrawHeader: () => {},
  redrawPanel: () => {},
  newChatIn: (_projectId: string): void => {},
  reloadChats: async (_projectId: string): Promise<void> => {},
  reloadProject: async (_projectId: string): Promise<void> => {},
  reloadSkills: (): void => {},
  openSettings: (_section?: string): void => {},
  createProject: (): void => {},
  openProjectFolder: (): void => {},
  updateComposer: (): void => {},
  addFolder: (_projectId: string): void => {},
  // After every draw of the sidebar's list (the archive in Settings follows it).
  sidebarDrawn: (): void => {},
};

export function openedProjects(): OpenedEntry[] {
  return app.entries.filter((e): e is OpenedEntry => e.kind === "opened");
}

export function findProject(id: string | null): OpenedEntry | null {
  if (!id) return null;
  return openedProjects().find((e) => e.project.id === id) ?? null;
}

export function currentProject(): ProjectView | null {
  return findProject(app.currentProjectId)?.project ?? null;
}

export function activeProjects(): OpenedEntry[] {
  return openedProjects().filter((e) => !app.archivedProjects.has(e.project.id));
}

// Puts an opened project in the list: it replaces the entries of the same
// root or id, or goes where the first of them was, or at the top.
export function putProject(project: ProjectView, replacing?: Entry): OpenedEntry {
  const existing = findProject(project.id);
  if (existing) {
    existing.project = project;
    app.entries = app.entries.filter((e) => e === existing || !(e.kind === "unopened" && (e === replacing || e.root === project.root || e.id === project.id)));
    return existing;
  }
  const entry: OpenedEntry = { kind: "opened", project, chats: null, loadCounter: 0 };
  const at = app.entries.findIndex((e) => e.kind === "unopened" && (e === replacing || e.root === project.root || e.id === project.id));
  app.entries = app.entries.filter((e) => !(e.kind === "unopened" && (e === replacing || e.root === project.root || e.id === project.id)));
  if (at >= 0) app.entries.splice(Math.min(at, app.entries.length), 0, entry);
  else app.entries.unshift(entry);
  return entry;
}
