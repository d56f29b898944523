// What one view offers the others. Each view puts its entries here as its
// module loads (the page's start loads every view); a view that needs another
// calls the entry when it acts, so no view imports another and no import runs
// back up the layers. Until its view is loaded an entry does nothing.
import type { ProjectView } from "./model";

export const navigation = {
  // The chat view.
  openChat: async (_projectId: string, _sessionId: string): Promise<void> => {},
  // A new, unsent chat in the project, shown.
  startChat: (_projectId: string): void => {},
  // A new chat in the (current) project that sends a saved task's prompt as a run of it.
  runTaskInChat: async (_projectId: string, _task: { id: string; name: string; prompt: string }): Promise<void> => {},
  // The Tasks panel: runs a saved task by its id, as its Run now does.
  runTask: async (_taskId: string): Promise<void> => {},
  // The project's files, previewed on the page or handed to the desktop.
  previewFile: async (_path: string, _button?: HTMLButtonElement | null): Promise<void> => {},
  openFile: async (_path: string): Promise<void> => {},
  revealFile: async (_path: string): Promise<void> => {},
  // The Word review of a project's document.
  reviewDocument: async (_path: string): Promise<void> => {},
  // The project list in the sidebar.
  restoreProject: (_projectId: string): void => {},
  retryUnavailable: async (_roots: string[]): Promise<void> => {},
  removeUnavailable: async (_root: string): Promise<void> => {},
  deleteChat: async (_projectId: string, _sessionId: string): Promise<void> => {},
  deleteProject: async (_project: ProjectView): Promise<void> => {},
  // The browser pane: the label of a tab of the chat it shows, if known.
  browserTabLabel: (_tabId: string): string | null => null,
  // The sign-in screen, up until a sign-in succeeds; `info` says why it came.
  showSignIn: async (_info?: string): Promise<void> => {},
  // The account view changed: the Account section redraws if shown.
  accountChanged: (): void => {},
  // After Me is read: the next invitation not yet offered in this page.
  offerInvitation: (): void => {},
};

export type Navigation = typeof navigation;

export function offer(entries: Partial<Navigation>): void {
  Object.assign(navigation, entries);
}
