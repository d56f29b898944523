// One chat as the page holds it.
import type { Attachment } from "./drafts";
import type { StreamRecord } from "./records";

// What the chat holds of the renderer that draws a streamed message.
export interface StreamRenderer {
  update(text: string): void;
  flush(): Promise<void>;
}

export interface ChatState {
  sessionId: string;
  projectId: string;
  container: HTMLElement;
  started: boolean;
  listed: boolean;
  loaded: boolean;
  busy: boolean;
  unread: boolean;
  stopping: boolean;
  turnId: string | null;
  draft: string;
  queuedMessages: string[];
  pendingAttachments: Attachment[];
  pendingInteraction: boolean;
  taskCard: HTMLElement | null;
  liveStatus: HTMLElement | null;
  retryNotice: HTMLElement | null;
  runStartedAt: number | null;
  lastRunMs: number | null;
  fileRefs: Set<string>;
  hiddenToolIds: Set<string>;
  cardBodies: Map<string, { label: string; text: string }>;
  followLatest: boolean;
  scrollTop: number;
  lastViewed: number;
  // The assistant message being streamed, if any.
  stream: { renderer: StreamRenderer | null; el: HTMLElement; text: string } | null;
  sources: string[];
  toolSteps: number;
  firstToolDrawn: boolean;
  statusFrozen: boolean;
  title: string;
  loadCounter: number;
  finishedUnseen: boolean;
  // Paging of a long chat: the cursor of the page before the oldest drawn
  // (null once the chat's start is drawn), the records read but held back
  // until the older page that completes their exchange comes, every record
  // read or streamed so far (cards drawn later look up their decisions
  // there), and whether an older page is on its way or failed to come.
  olderThan: number | null;
  held: StreamRecord[];
  known: StreamRecord[];
  loadingOlder: boolean;
  olderFailed: boolean;
}

export function newChatState(projectId: string, sessionId: string = crypto.randomUUID()): ChatState {
  const container = document.createElement("div");
  container.className = "transcript";
  container.dataset.session = sessionId;
  return {
    sessionId,
    projectId,
    container,
    started: false,
    listed: false,
    loaded: true,
    busy: false,
    unread: false,
    stopping: false,
    turnId: null,
    draft: "",
    queuedMessages: [],
    pendingAttachments: [],
    pendingInteraction: false,
    taskCard: null,
    liveStatus: null,
    retryNotice: null,
    runStartedAt: null,
    lastRunMs: null,
    fileRefs: new Set(),
    hiddenToolIds: new Set(),
    cardBodies: new Map(),
    followLatest: true,
    scrollTop: 0,
    lastViewed: 0,
    stream: null,
    sources: [],
    toolSteps: 0,
    firstToolDrawn: false,
    statusFrozen: false,
    title: "New chat",
    loadCounter: 0,
    finishedUnseen: false,
    olderThan: null,
    held: [],
    known: [],
    loadingOlder: false,
    olderFailed: false,
  };
}
