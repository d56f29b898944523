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
  // until the older page that completes their exchange comes, the records
  // drawn (with those held), and whether a page is on its way or an older
  // one failed to come.
  olderThan: number | null;
  held: StreamRecord[];
  known: StreamRecord[];
  loadingPage: boolean;
  olderFailed: boolean;
  // The view of a long chat is kept to a few pages around what is read
  // (see window.ts): the stretches drawn, in order; while newer records are
  // not drawn, the seq up to which they were read (null while the chat's end
  // is drawn), those read but held until the page that completes their
  // exchange, and the chat's newest records (drawn again on going back to
  // the latest); the page starts the store answered, to read any page again.
  parts: DrawnPart[];
  newerAfter: number | null;
  heldBelow: StreamRecord[];
  latest: StreamRecord[] | null;
  cursors: number[];
  // Every decision and answer read or streamed, by card id: a card drawn
  // again when its page is read back finds its decision even when the
  // record of it is no longer held.
  decided: Map<string, boolean>;
  answered: Map<string, unknown>;
}

// A stretch of whole exchanges drawn at once (a page, or the chat's newest
// records): the seq of its first record and its first item (null when it
// drew none); `pinned` when it holds a card drawn waiting on the user, which
// is never let go: the card's state is in its elements.
export interface DrawnPart {
  first: number;
  el: Element | null;
  pinned: boolean;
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
    loadingPage: false,
    olderFailed: false,
    parts: [],
    newerAfter: null,
    heldBelow: [],
    latest: null,
    cursors: [],
    decided: new Map(),
    answered: new Map(),
  };
}
