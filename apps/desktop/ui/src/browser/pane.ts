// The browser pane: the open chat's own browser tabs as a live picture, the
// address bar, history, the page's dialogs, take-over and hand-back, and the
// user's mouse and keys sent to the page while they have control. Pictures
// are never queued: only the newest undrawn frame waits, and pointer moves
// and wheel turns merge into one event per animation frame; presses and keys
// go strictly in order.
import { keyDownEvent, keyUpEvent, modifierBits, paneShortcut, wheelPixels, type KeyEvent, type PaneShortcut } from "../lib/browser_keys";

export interface PaneTab {
  id: string;
  url: string;
  title: string;
  site: string | null;
  loading: boolean;
}

export interface PaneState {
  session: string;
  exists: boolean;
  tabs: PaneTab[];
  active: string | null;
  url: string;
  site: string | null;
  title: string;
  loading: boolean;
  can_back: boolean;
  can_forward: boolean;
  control: "user" | "agent";
  request: string | null;
  viewport: { width: number; height: number } | null;
  sites: string[];
  dialog: { kind: string; message: string; default: string } | null;
}

export interface PaneChannel {
  close?: () => void;
}

// What the pane needs of its surroundings; tests give their own.
export interface PaneDeps {
  invoke: <T = unknown>(command: string, args?: Record<string, unknown>) => Promise<T>;
  channel: (onmessage: (message: unknown) => void) => PaneChannel;
  decode: (jpeg: ArrayBuffer) => Promise<CanvasImageSource & { width: number; height: number; close?: () => void }>;
  nextFrame: (run: () => void) => void;
  log: (what: string, error: unknown) => void;
  // The side panel's reveal, conceal and tabs-changed.
  reveal: () => void;
  conceal: () => void;
  tabsChanged: () => void;
}

// A frame as a picture to draw: no colour conversion and no alpha to
// premultiply, which a page's JPEG never needs and which costs a pass over
// every pixel.
export function decodeJpeg(jpeg: ArrayBuffer): Promise<ImageBitmap> {
  return createImageBitmap(new Blob([jpeg], { type: "image/jpeg" }), { colorSpaceConversion: "none", premultiplyAlpha: "none" });
}

export function tabLabel(tab: PaneTab): string {
  if (tab.title) return tab.title;
  if (tab.site) return tab.site;
  if (tab.url && tab.url !== "about:blank") return tab.url;
  return "New tab";
}

export function footerText(sites: string[]): string {
  return sites.length
    ? `Approved in this chat: ${sites.join(", ")} · Quenmoor's own browser, separate from yours`
    : "Quenmoor's own browser · separate from yours · each site needs your approval per chat";
}

// What the pane shows for a state (null: no state yet).
export function stateView(s: PaneState | null) {
  const exists = !!s?.exists;
  const user = s?.control === "user";
  return {
    picture: exists,
    address: s && s.url !== "about:blank" ? s.url : "",
    back: exists && !!s?.can_back,
    forward: exists && !!s?.can_forward,
    reload: exists && !!s?.url && s.url !== "about:blank",
    status: user ? "You're in control" : exists ? (s?.loading ? "Loading…" : "Quenmoor's view") : "",
    control: exists || user ? (user ? "Hand back" : "Take over") : null,
    banner: user && s?.request ? `${s.request}. Hand back when you're done.` : null,
    input: user,
    footer: footerText(s?.sites ?? []),
  };
}

export function dialogText(d: { kind: string; message: string }, site: string | null): string {
  if (d.kind === "beforeunload") return "Leave this page? Changes you made may not be saved.";
  return d.message || `${site ?? "This page"} says`;
}

type Input = object;

// A canvas holds its pixels from its first drawing until it is sized again
// (a page's picture at 2560 × 1600 is 16 MB, kept whether shown or not): with
// no picture to show, as for another chat or a browser that ended, it is
// sized to nothing, and the next frame sizes it to itself.
function dropPicture(canvas: HTMLCanvasElement): void {
  if (canvas.width || canvas.height) {
    canvas.width = 0;
    canvas.height = 0;
  }
}

export class BrowserPane {
  session: string | null = null;
  project: string | null = null;
  visible = false;
  enabled = true;
  state: PaneState | null = null;
  message: string | null = null;
  newTab: Promise<string | null> | null = null;
  lastSize: { width: number; height: number } | null = null;
  private subscription = 0;
  private subscribing: Promise<void> | null = null;
  private wanted: { n: number; session: string | null; project: string | null; visible: boolean } | null = null;
  private channel: PaneChannel | null = null;
  private frame: ArrayBuffer | null = null;
  private drawing = false;
  private generation = 0;
  private move: Input | null = null;
  private wheel: { x: number; y: number; dx: number; dy: number; modifiers: number } | null = null;
  private flushPending = false;
  private held = new Map<string, KeyEvent>();
  private composing = false;
  private inputs: Promise<unknown> = Promise.resolve();
  private answeredDialog: string | null = null;
  private resizeTimer: ReturnType<typeof setTimeout> | null = null;

  constructor(private deps: PaneDeps, private root: () => HTMLElement | null = () => document.querySelector(".browser-pane")) {}

  private el<T extends HTMLElement>(id: string): T | null {
    return (this.root()?.querySelector(`#${id}`) as T | null) ?? null;
  }

  // Binding to another chat forgets what was shown of the last one.
  bind(session: string | null, project: string | null): void {
    if (session === this.session && project === this.project) return;
    this.session = session;
    this.project = project;
    this.state = null;
    this.newTab = null;
    this.message = null;
    this.frame = null;
    this.answeredDialog = null;
    this.generation++;
    this.draw();
    this.subscribe();
  }

  setVisible(visible: boolean): void {
    if (visible === this.visible) return;
    this.visible = visible;
    this.subscribe();
    if (visible && !this.state?.exists) {
      const field = this.el<HTMLInputElement>("browserAddress");
      field?.focus();
      field?.select();
    }
  }

  setEnabled(enabled: boolean): void {
    this.enabled = enabled;
    if (!enabled) this.deps.conceal();
  }

  // A fresh channel and `browser_view`, one call at a time; only the newest
  // waiting call is kept.
  subscribe(): Promise<void> {
    const n = ++this.subscription;
    this.wanted = { n, session: this.session, project: this.project, visible: this.visible };
    if (!this.subscribing) this.subscribing = this.runSubscriptions();
    return this.subscribing;
  }

  get currentSubscription(): number {
    return this.subscription;
  }

  private async runSubscriptions(): Promise<void> {
    while (this.wanted) {
      const want = this.wanted;
      this.wanted = null;
      const channel = this.deps.channel((m) => this.receive(want.n, m));
      this.channel?.close?.();
      this.channel = channel;
      try {
        await this.deps.invoke("browser_view", { sessionId: want.session, projectId: want.project, visible: want.visible, onUpdate: channel });
      } catch (e) {
        this.deps.log("browser_view", e);
      }
    }
    this.subscribing = null;
  }

  receive(n: number, message: unknown): void {
    if (n !== this.subscription) return;
    if (message instanceof ArrayBuffer) return this.takeFrame(message);
    if (!message || typeof message !== "object") return;
    const s = message as PaneState;
    if (s.session !== this.session) return;
    const before = this.state;
    this.state = s;
    if (!this.visible && this.enabled) {
      const born = !before?.exists && s.exists;
      const handed = s.control === "user" && !!s.request && (before?.control !== "user" || before?.request !== s.request);
      if (born || handed) this.deps.reveal();
    }
    this.draw();
    this.deps.tabsChanged();
  }

  private takeFrame(jpeg: ArrayBuffer): void {
    this.frame = jpeg;
    if (this.drawing) return;
    this.drawing = true;
    void this.drawFrames();
  }

  private async drawFrames(): Promise<void> {
    try {
      while (this.frame) {
        const jpeg = this.frame;
        const generation = this.generation;
        this.frame = null;
        let picture: Awaited<ReturnType<PaneDeps["decode"]>>;
        try {
          picture = await this.deps.decode(jpeg);
        } catch (e) {
          this.deps.log("frame", e);
          continue;
        }
        if (generation === this.generation) {
          const canvas = this.el<HTMLCanvasElement>("browserCanvas");
          if (canvas) {
            if (canvas.width !== picture.width || canvas.height !== picture.height) {
              canvas.width = picture.width;
              canvas.height = picture.height;
              this.refit();
            }
            canvas.getContext("2d")?.drawImage(picture, 0, 0);
          }
        }
        picture.close?.();
      }
    } finally {
      this.drawing = false;
    }
  }

  draw(): void {
    const v = stateView(this.state);
    const root = this.root();
    if (!root) return;
    const canvas = this.el<HTMLCanvasElement>("browserCanvas")!;
    const keys = this.el<HTMLTextAreaElement>("browserKeys")!;
    if (!v.picture) dropPicture(canvas);
    canvas.hidden = !v.picture;
    keys.hidden = !v.picture;
    keys.readOnly = !v.input;
    canvas.classList.toggle("interactive", v.input);
    this.el("browserEmpty")!.hidden = v.picture;
    const address = this.el<HTMLInputElement>("browserAddress")!;
    if (document.activeElement !== address) address.value = v.address;
    address.hidden = !!v.banner;
    this.el("browserRequest")!.hidden = !v.banner;
    this.el("browserRequestText")!.textContent = v.banner ?? "";
    root.querySelector<HTMLButtonElement>('[data-history="back"]')!.disabled = !v.back;
    root.querySelector<HTMLButtonElement>('[data-history="forward"]')!.disabled = !v.forward;
    root.querySelector<HTMLButtonElement>('[data-history="reload"]')!.disabled = !v.reload;
    this.el("browserStatus")!.textContent = v.status;
    const control = this.el<HTMLButtonElement>("browserControl")!;
    control.hidden = v.control === null;
    control.textContent = v.control ?? "";
    control.classList.toggle("primary", v.control === "Hand back");
    this.el("browserFoot")!.textContent = v.footer;
    const message = this.el("browserMessage")!;
    message.hidden = !this.message;
    message.textContent = this.message ?? "";
    this.drawDialog();
  }

  private drawDialog(): void {
    const form = this.el<HTMLFormElement>("browserDialog")!;
    const s = this.state;
    const d = s?.control === "user" ? s.dialog : null;
    if (!d) {
      if (!s?.dialog) this.answeredDialog = null;
      form.hidden = true;
      return;
    }
    const key = `${s!.active}\n${d.kind}\n${d.message}\n${d.default}`;
    if (key === this.answeredDialog) return;
    if (!form.hidden && form.dataset.key === key) return;
    form.dataset.key = key;
    form.hidden = false;
    this.el("browserDialogText")!.textContent = dialogText(d, s!.site);
    const field = this.el<HTMLInputElement>("browserDialogField")!;
    field.hidden = d.kind !== "prompt";
    field.value = d.default;
    this.el("browserDialogCancel")!.hidden = d.kind === "alert";
    this.el("browserDialogOk")!.textContent = d.kind === "beforeunload" ? "Leave" : "OK";
    (d.kind === "prompt" ? field : this.el<HTMLButtonElement>("browserDialogOk")!).focus();
  }

  answerDialog(accept: boolean): Promise<void> {
    const form = this.el<HTMLFormElement>("browserDialog")!;
    this.answeredDialog = form.dataset.key ?? null;
    form.hidden = true;
    const text = this.el<HTMLInputElement>("browserDialogField")!.value;
    this.el<HTMLTextAreaElement>("browserKeys")?.focus();
    return this.command("browser_dialog", { accept, text });
  }

  // A pane command for the bound chat: its failure shows in the message line.
  async command<T = unknown>(name: string, args: Record<string, unknown>): Promise<T | undefined> {
    const session = this.session;
    if (!session) return undefined;
    try {
      const answer = await this.deps.invoke<T>(name, { sessionId: session, ...args });
      if (session === this.session) this.setMessage(null);
      return answer;
    } catch (e) {
      if (session === this.session) this.setMessage(typeof e === "string" ? e : e instanceof Error ? e.message : String(e));
      return undefined;
    }
  }

  private setMessage(text: string | null): void {
    this.message = text;
    this.draw();
  }

  async navigate(text: string): Promise<void> {
    const input = text.trim();
    if (!input) return;
    const making = this.newTab;
    const tabId = making ? await making : (this.state?.active ?? null);
    await this.command("browser_navigate", { tabId, input });
    const field = this.el<HTMLInputElement>("browserAddress");
    if (field && field.value === text && !this.message) {
      field.blur();
      this.el<HTMLTextAreaElement>("browserKeys")?.focus();
    }
  }

  openTab(): Promise<string | null> | null {
    if (this.newTab) return null;
    const field = this.el<HTMLInputElement>("browserAddress");
    if (field) {
      field.value = "";
      field.focus();
    }
    const made = this.command<string>("browser_tab", { action: "new", tabId: null }).then((id) => (typeof id === "string" ? id : null));
    this.newTab = made;
    void made.finally(() => {
      if (this.newTab === made) this.newTab = null;
    });
    return made;
  }

  activateTab(id: string): void {
    if (this.state?.active === id) return;
    void this.command("browser_tab", { action: "activate", tabId: id });
  }

  closeTab(id: string): void {
    void this.command("browser_tab", { action: "close", tabId: id });
  }

  history(action: "back" | "forward" | "reload"): void {
    if (!this.state?.exists) return;
    void this.command("browser_history", { action });
  }

  control(): void {
    const session = this.session;
    if (!session) return;
    const user = this.state?.control === "user";
    if (!user && !this.state?.exists) return;
    this.deps
      .invoke("browser_control", { sessionId: session, action: user ? "hand_back" : "take_over" })
      .catch((e) => this.deps.log("browser_control", e));
    if (!user) this.el<HTMLTextAreaElement>("browserKeys")?.focus();
  }

  shortcut(s: PaneShortcut): void {
    const tabs = this.state?.tabs ?? [];
    const at = tabs.findIndex((t) => t.id === this.state?.active);
    switch (s.kind) {
      case "next":
      case "previous":
        if (tabs.length >= 2) this.activateTab(tabs[(at + (s.kind === "next" ? 1 : tabs.length - 1)) % tabs.length].id);
        return;
      case "tab":
        if (tabs[s.index]) this.activateTab(tabs[s.index].id);
        return;
      case "last":
        if (tabs.length) this.activateTab(tabs[tabs.length - 1].id);
        return;
      case "address": {
        const field = this.el<HTMLInputElement>("browserAddress");
        field?.focus();
        field?.select();
        return;
      }
      case "new":
        void this.openTab();
        return;
      case "close":
        if (this.state?.active) this.closeTab(this.state.active);
        return;
      default:
        this.history(s.kind);
    }
  }

  // Inputs go one after another, in order.
  send(event: Input): Promise<unknown> {
    const session = this.session;
    this.inputs = this.inputs.then(() =>
      session ? this.deps.invoke("browser_input", { sessionId: session, event }).catch((e) => this.deps.log("browser_input", e)) : undefined,
    );
    return this.inputs;
  }

  private get userControls(): boolean {
    return this.state?.control === "user";
  }

  // A pointer position in the page's pixels.
  pagePoint(clientX: number, clientY: number): { x: number; y: number } {
    const canvas = this.el<HTMLCanvasElement>("browserCanvas");
    const viewport = this.state?.viewport ?? { width: 1280, height: 800 };
    if (!canvas) return { x: 0, y: 0 };
    const r = canvas.getBoundingClientRect();
    const w = canvas.clientWidth || r.width || 1;
    const h = canvas.clientHeight || r.height || 1;
    return {
      x: ((clientX - r.left - canvas.clientLeft) / w) * viewport.width,
      y: ((clientY - r.top - canvas.clientTop) / h) * viewport.height,
    };
  }

  private scheduleFlush(): void {
    if (this.flushPending) return;
    this.flushPending = true;
    this.deps.nextFrame(() => {
      this.flushPending = false;
      this.flush();
    });
  }

  flush(): void {
    const move = this.move;
    const wheel = this.wheel;
    this.move = null;
    this.wheel = null;
    if (move) void this.send(move);
    if (wheel)
      void this.send({ kind: "mouse", type: "mouseWheel", x: wheel.x, y: wheel.y, button: "none", buttons: 0, modifiers: wheel.modifiers, deltaX: wheel.dx, deltaY: wheel.dy });
  }

  pointer(type: "mousePressed" | "mouseReleased" | "mouseMoved", e: { clientX: number; clientY: number; button: number; buttons: number; detail: number; altKey: boolean; ctrlKey: boolean; metaKey: boolean; shiftKey: boolean }): void {
    if (!this.userControls) return;
    const { x, y } = this.pagePoint(e.clientX, e.clientY);
    const modifiers = modifierBits(e);
    if (type === "mouseMoved") {
      const held = e.buttons & 1 ? "left" : e.buttons & 2 ? "right" : e.buttons & 4 ? "middle" : "none";
      this.move = { kind: "mouse", type, x, y, button: held, buttons: e.buttons, modifiers };
      return this.scheduleFlush();
    }
    if (type === "mousePressed") {
      this.endComposition();
      const keys = this.el<HTMLTextAreaElement>("browserKeys");
      const stage = this.el("browserStage");
      if (keys && stage) {
        const s = stage.getBoundingClientRect();
        keys.style.left = `${e.clientX - s.left}px`;
        keys.style.top = `${e.clientY - s.top}px`;
        keys.focus();
      }
    }
    this.flush();
    const button = ["left", "middle", "right"][e.button] ?? "none";
    void this.send({ kind: "mouse", type, x, y, button, buttons: e.buttons, modifiers, clickCount: Math.min(3, Math.max(1, e.detail || 1)) });
  }

  wheelTurn(e: { clientX: number; clientY: number; deltaX: number; deltaY: number; deltaMode: number; altKey: boolean; ctrlKey: boolean; metaKey: boolean; shiftKey: boolean }): void {
    if (!this.userControls) return;
    const { x, y } = this.pagePoint(e.clientX, e.clientY);
    const w = this.wheel ?? { x, y, dx: 0, dy: 0, modifiers: 0 };
    w.x = x;
    w.y = y;
    w.dx += wheelPixels(e.deltaX, e.deltaMode);
    w.dy += wheelPixels(e.deltaY, e.deltaMode);
    w.modifiers = modifierBits(e);
    this.wheel = w;
    this.scheduleFlush();
  }

  // A key in the key area; true when the pane took it.
  keyDown(e: Parameters<typeof keyDownEvent>[0]): boolean {
    const shortcut = paneShortcut(e);
    if (shortcut) {
      this.shortcut(shortcut);
      return true;
    }
    if (!this.userControls || this.composing) return false;
    const down = keyDownEvent(e);
    if (!down) return false;
    this.held.set(down.code || down.key, down);
    void this.send(down);
    return true;
  }

  keyUp(e: { key: string; code: string; altKey: boolean; ctrlKey: boolean; metaKey: boolean; shiftKey: boolean }): void {
    const down = this.held.get(e.code || e.key);
    if (!down) return;
    this.held.delete(e.code || e.key);
    void this.send(keyUpEvent(down, e));
  }

  releaseKeys(): void {
    for (const down of this.held.values()) void this.send(keyUpEvent(down, { altKey: false, ctrlKey: false, metaKey: false, shiftKey: false }));
    this.held.clear();
  }

  typed(text: string): void {
    if (!this.userControls || !text) return;
    void this.send({ kind: "text", text });
  }

  compose(text: string, selectionStart: number, selectionEnd: number): void {
    if (!this.userControls) return;
    this.composing = true;
    void this.send({ kind: "compose", text, selectionStart, selectionEnd });
  }

  endComposition(committed = ""): void {
    if (!this.composing) return;
    this.composing = false;
    void this.send({ kind: "compose", text: "" });
    if (committed) this.typed(committed);
  }

  // The stage's size, once it has stopped changing for 150 ms.
  stageChanged(): void {
    this.refit();
    if (this.resizeTimer) clearTimeout(this.resizeTimer);
    this.resizeTimer = setTimeout(() => {
      this.resizeTimer = null;
      void this.sendSize();
    }, 150);
  }

  async sendSize(): Promise<void> {
    const stage = this.el("browserStage");
    const canvas = this.el<HTMLCanvasElement>("browserCanvas");
    if (!this.visible || !stage) return;
    const borders = canvas ? canvas.offsetWidth - canvas.clientWidth : 0;
    const bordersY = canvas ? canvas.offsetHeight - canvas.clientHeight : 0;
    const width = Math.floor(stage.clientWidth - borders);
    const height = Math.floor(stage.clientHeight - bordersY);
    if (width <= 0 || height <= 0) return;
    if (this.lastSize && this.lastSize.width === width && this.lastSize.height === height) return;
    this.lastSize = { width, height };
    try {
      await this.deps.invoke("browser_resize", { width, height });
    } catch (e) {
      this.lastSize = null;
      this.deps.log("browser_resize", e);
    }
  }

  // The picture as large as fits the stage, keeping its proportions.
  refit(): void {
    const stage = this.el("browserStage");
    const canvas = this.el<HTMLCanvasElement>("browserCanvas");
    if (!stage || !canvas || !canvas.width || !canvas.height) return;
    const borders = canvas.offsetWidth - canvas.clientWidth;
    const scale = Math.min((stage.clientWidth - borders) / canvas.width, (stage.clientHeight - borders) / canvas.height);
    if (!(scale > 0)) return;
    canvas.style.width = `${Math.floor(canvas.width * scale)}px`;
    canvas.style.height = `${Math.floor(canvas.height * scale)}px`;
  }

  // The page's events, wired once to the pane's markup.
  wire(): void {
    const root = this.root();
    if (!root || root.dataset.wired) return;
    root.dataset.wired = "1";
    const address = this.el<HTMLInputElement>("browserAddress")!;
    const keys = this.el<HTMLTextAreaElement>("browserKeys")!;
    const canvas = this.el<HTMLCanvasElement>("browserCanvas")!;
    this.el<HTMLFormElement>("browserNav")!.addEventListener("submit", (e) => {
      e.preventDefault();
      void this.navigate(address.value);
    });
    address.addEventListener("keydown", (e) => {
      if (e.key !== "Escape") return;
      address.value = stateView(this.state).address;
      address.select();
      this.setMessage(null);
    });
    address.addEventListener("input", () => this.message && this.setMessage(null));
    address.addEventListener("blur", () => {
      if (!address.value.trim()) address.value = stateView(this.state).address;
    });
    address.addEventListener("mousedown", (e) => {
      if (document.activeElement === address) return;
      e.preventDefault();
      address.focus();
      address.select();
    });
    root.querySelectorAll<HTMLButtonElement>("[data-history]").forEach((b) =>
      b.addEventListener("click", () => this.history(b.dataset.history as "back" | "forward" | "reload")),
    );
    this.el("browserControl")!.addEventListener("click", () => this.control());
    const dialog = this.el<HTMLFormElement>("browserDialog")!;
    dialog.addEventListener("submit", (e) => {
      e.preventDefault();
      void this.answerDialog(true);
    });
    this.el("browserDialogCancel")!.addEventListener("click", () => void this.answerDialog(false));
    dialog.addEventListener("keydown", (e) => {
      if (e.key === "Escape" && this.state?.dialog?.kind === "alert") void this.answerDialog(true);
    });
    root.addEventListener("keydown", (e) => {
      if (e.target === keys) return;
      const s = paneShortcut(e);
      if (!s) return;
      e.preventDefault();
      this.shortcut(s);
    });
    keys.addEventListener("keydown", (e) => {
      if (this.keyDown(e)) e.preventDefault();
    });
    keys.addEventListener("keyup", (e) => this.keyUp(e));
    keys.addEventListener("blur", () => this.releaseKeys());
    keys.addEventListener("input", () => {
      if (this.composing) return;
      this.typed(keys.value);
      keys.value = "";
    });
    keys.addEventListener("compositionstart", () => (this.composing = true));
    keys.addEventListener("compositionupdate", (e) => this.compose(e.data ?? "", keys.selectionStart ?? 0, keys.selectionEnd ?? 0));
    keys.addEventListener("compositionend", (e) => {
      this.endComposition(e.data ?? "");
      keys.value = "";
    });
    keys.addEventListener("paste", (e) => {
      e.preventDefault();
      this.typed(e.clipboardData?.getData("text/plain") ?? "");
    });
    canvas.addEventListener("pointerdown", (e) => {
      if (!this.userControls) return;
      canvas.setPointerCapture?.(e.pointerId);
      e.preventDefault();
      this.pointer("mousePressed", e);
    });
    canvas.addEventListener("pointerup", (e) => this.pointer("mouseReleased", e));
    canvas.addEventListener("pointermove", (e) => this.pointer("mouseMoved", e));
    canvas.addEventListener(
      "wheel",
      (e) => {
        if (!this.userControls) return;
        e.preventDefault();
        this.wheelTurn(e);
      },
      { passive: false },
    );
    canvas.addEventListener("contextmenu", (e) => e.preventDefault());
    if (typeof ResizeObserver !== "undefined") new ResizeObserver(() => this.stageChanged()).observe(this.el("browserStage")!);
  }
}
