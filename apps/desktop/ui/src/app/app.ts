// The page's shared state: the store layer, the project list, the current
// project and the chat states. Screens register their redraw hooks here so
// that they can call one another without importing in circles.
import type { ChatState } from "../chat/chat_state";
import { StateStore } from "../state/kv";
import type { Draft } from "../state/drafts";
import type { ChatSummary, ProjectView } from "./model";
import { invoke, reportFailure } from "./core";

export interface OpenedEntry {
  kind: "opened";
  project: ProjectView;
  chats: ChatSummary[] | null;
  loadCounter: number;
}

export interface UnopenedEntry {
  kind: "unopened";
  root: string;
  id: string | null;
  title: string;
  look: { icon: unknown; color: string | null };
  error: string | null;
  opening: boolean;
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
};

export const hooks = {
  redrawSidebar: () => {},
  redrawHeader: () => {},
  redrawPanel: () => {},
  openChat: async (_projectId: string, _sessionId: string): Promise<void> => {},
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
