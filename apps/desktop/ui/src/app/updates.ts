// The page's update: looking for a new version in the background, fetching
// it, and installing it only once nothing would be lost by the restart that
// follows. Everything the page shows of it (the banner, the About row, the
// sidebar button) follows the one state kept here.
import {
  bannerActs,
  type BannerView,
  bannerView,
  checkButtonBusy,
  downloadPercent,
  type FoundUpdate,
  HOLD_FAILED_TEXT,
  readDownloadEvent,
  readFoundUpdate,
  readReleaseNotes,
  readStagedId,
  RELEASE_NOTES_KEY,
  type ReleaseNotes,
  releaseNotesText,
  replyingText,
  scheduledRunText,
  unsavedText,
  UPDATES_NOT_SET_UP,
  type UpdateState,
} from "../lib/updates";
import { QuietTimer } from "../lib/quiet_timer";
import { failureText } from "../lib/text";
import { html, raw } from "../lib/html";
import { renderMarkdown } from "../lib/markdown";
import { DRAFTS_KEY, draftKey, OPEN_CHAT_KEY, openChatText, storedDraftsText } from "../state/drafts";
import { closeDialog, isOpen, showDialog } from "../ui/dialog";
import { showToast } from "../ui/toast";
import { app } from "./app";
import { channel, invoke, type Invoke } from "./core";

export const FIRST_CHECK_MS = 8_000;
export const CHECK_EVERY_MS = 6 * 60 * 60 * 1000;
export const CHECK_LIMIT_MS = 15_000;
export const STALL_MS = 60_000;
export const UP_TO_DATE_MS = 4_000;

export const CHECK_TIMED_OUT = "The release server didn't answer in time";
export const DOWNLOAD_STALLED = "The download stopped making progress";

export interface UpdateEnv {
  invoke: Invoke;
  channel: (onmessage: (m: unknown) => void) => unknown;
  toast: (text: string) => void;
  log: (words: string, e?: unknown) => void;
  // The titles of the chats still replying.
  replying: () => string[];
  saveUnsentWork: () => Promise<void>;
  // The setting as stored; a failed read counts as off.
  autoUpdate: () => Promise<boolean>;
}

export class UpdateMachine {
  state: UpdateState = { kind: "idle" };
  private found: FoundUpdate | null = null;
  private staged: number | null = null;
  private working: "check" | "download" | null = null;
  private asked = false;
  private upToDateTimer: ReturnType<typeof setTimeout> | null = null;
  private held = false;
  private listeners = new Set<(s: UpdateState) => void>();
  private timers: ReturnType<typeof setTimeout>[] = [];

  constructor(private readonly env: UpdateEnv) {}

  onChange(fn: (s: UpdateState) => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  private set(s: UpdateState): void {
    this.state = s;
    for (const fn of [...this.listeners]) fn(s);
  }

  // Automatic checks: shortly after the page starts, then every few hours.
  start(): void {
    this.timers.push(
      setTimeout(() => {
        void this.check(false);
        this.timers.push(setInterval(() => void this.check(false), CHECK_EVERY_MS));
      }, FIRST_CHECK_MS),
    );
  }

  stop(): void {
    for (const t of this.timers) {
      clearTimeout(t);
      clearInterval(t);
    }
    this.timers = [];
  }

  // Whether the build can update: unknown until the updater first answers.
  get setUp(): boolean | null {
    return this.updaterAnswered ? this.state.kind !== "unavailable" : null;
  }
  private updaterAnswered = false;

  // The action of the state, as the About row's button and the banner offer it.
  act(): Promise<void> {
    switch (this.state.kind) {
      case "unavailable":
        return Promise.resolve();
      case "available":
        return this.download(true);
      case "ready":
        return this.install();
      case "installed":
        return this.restart(false);
      default:
        return this.check(true);
    }
  }

  clickBanner(): Promise<void> {
    return bannerActs(this.state) ? this.act() : Promise.resolve();
  }

  async check(user: boolean): Promise<void> {
    if (this.working) {
      if (user && this.state.kind === "checking") {
        this.asked = true;
        if (!this.state.visible) this.set({ kind: "checking", visible: true });
      }
      return;
    }
    const k = this.state.kind;
    if (k === "unavailable") return;
    if (k === "ready" || k === "installing" || k === "installed" || (k === "available" && !user)) return;
    this.working = "check";
    this.asked = user;
    this.clearUpToDate();
    this.set({ kind: "checking", visible: user });
    let answer: FoundUpdate | null;
    try {
      const v = await this.checkWithin();
      answer = readFoundUpdate(v);
      if (!answer && v !== null && v !== undefined) {
        const rid = (v as { rid?: unknown })?.rid;
        if (readStagedId(rid) !== null) this.close(rid as number);
        throw new Error("The updater answered something that isn't an update");
      }
    } catch (e) {
      this.updaterAnswered = true;
      this.forget();
      this.working = null;
      // A build without a release feed is no failure: it says so, and
      // neither the banner nor a button offers what cannot work.
      if (failureText(e) === UPDATES_NOT_SET_UP) {
        this.stop();
        this.set({ kind: "unavailable" });
        return;
      }
      this.env.log("update check failed", e);
      this.set(this.asked ? { kind: "failed" } : { kind: "idle" });
      return;
    }
    this.updaterAnswered = true;
    if (!answer) {
      this.working = null;
      if (this.asked) {
        this.set({ kind: "upToDate" });
        this.upToDateTimer = setTimeout(() => {
          this.upToDateTimer = null;
          if (this.state.kind === "upToDate") this.set({ kind: "idle" });
        }, UP_TO_DATE_MS);
      } else this.set({ kind: "idle" });
      return;
    }
    this.forget();
    this.found = answer;
    const auto = await this.env.autoUpdate().catch(() => false);
    this.working = null;
    if (auto) return this.download(this.asked);
    this.set({ kind: "available", version: answer.version });
  }

  // The updater's check, given up after its limit; an update it still finds
  // afterwards is closed at once.
  private checkWithin(): Promise<unknown> {
    return new Promise((resolve, reject) => {
      let late = false;
      const timer = setTimeout(() => {
        late = true;
        reject(new Error(CHECK_TIMED_OUT));
      }, CHECK_LIMIT_MS);
      this.env.invoke<unknown>("plugin:updater|check").then(
        (v) => {
          clearTimeout(timer);
          if (!late) return resolve(v);
          const f = readFoundUpdate(v);
          if (f) this.close(f.rid);
        },
        (e) => {
          clearTimeout(timer);
          if (!late) reject(e);
        },
      );
    });
  }

  // Turning automatic updates on while an update waits fetches it.
  autoUpdateTurnedOn(): Promise<void> {
    return this.state.kind === "available" && !this.working ? this.download(true) : Promise.resolve();
  }

  private async download(user: boolean): Promise<void> {
    const f = this.found;
    if (!f || this.working === "check") return;
    this.working = "download";
    if (user) this.asked = true;
    this.set({ kind: "downloading", version: f.version, percent: null });
    try {
      const staged = await this.fetch(f);
      this.working = null;
      this.staged = staged;
      this.set({ kind: "ready", version: f.version });
    } catch (e) {
      this.env.log("update download failed", e);
      this.working = null;
      this.forget();
      this.set(this.asked ? { kind: "failed" } : { kind: "idle" });
    }
  }

  private fetch(f: FoundUpdate): Promise<number> {
    return new Promise((resolve, reject) => {
      let stalled = false;
      let total = 0;
      let done = 0;
      let shown: number | null = null;
      const quiet = new QuietTimer(STALL_MS, () => {
        stalled = true;
        reject(new Error(DOWNLOAD_STALLED));
      });
      const onEvent = (m: unknown) => {
        if (stalled) return;
        quiet.poke();
        const ev = readDownloadEvent(m);
        if (ev.kind === "started") total = ev.total;
        else if (ev.kind === "progress") done += ev.chunk;
        else return;
        const percent = downloadPercent(done, total);
        // The banner is drawn again only when what it says changes.
        if (percent !== shown) {
          shown = percent;
          this.set({ kind: "downloading", version: f.version, percent });
        }
      };
      quiet.poke();
      this.env.invoke<unknown>("update_download", { rid: f.rid, onEvent: this.env.channel(onEvent) }).then(
        (v) => {
          quiet.stop();
          const id = readStagedId(v);
          // Bytes that come after the download was given up are let go.
          if (stalled) {
            if (id !== null) this.close(id);
            return;
          }
          if (id === null) reject(new Error("The download answered no update to install"));
          else resolve(id);
        },
        (e) => {
          quiet.stop();
          if (!stalled) reject(e);
        },
      );
    });
  }

  private replyingRefuses(): boolean {
    const titles = this.env.replying();
    if (!titles.length) return false;
    this.env.toast(replyingText(titles));
    return true;
  }

  // Asks the scheduler to hold new runs; on a refusal the state goes back.
  private async hold(back: UpdateState): Promise<boolean> {
    let answer: unknown;
    try {
      answer = await this.env.invoke<unknown>("scheduler_hold_for_update");
    } catch (e) {
      this.env.log("holding scheduled runs failed", e);
      this.env.toast(HOLD_FAILED_TEXT);
      this.set(back);
      return false;
    }
    if (answer === null || answer === undefined) {
      this.held = true;
      return true;
    }
    this.env.toast(scheduledRunText(typeof answer === "string" ? answer : ""));
    this.set(back);
    return false;
  }

  private release(): void {
    if (!this.held) return;
    this.held = false;
    this.env.invoke("scheduler_release_update_hold").catch((e) => this.env.log("releasing scheduled runs failed", e));
  }

  private async saved(back: UpdateState): Promise<boolean> {
    try {
      await this.env.saveUnsentWork();
      return true;
    } catch (e) {
      this.env.log("saving unsent work failed", e);
      this.env.toast(unsavedText(failureText(e)));
      this.release();
      this.set(back);
      return false;
    }
  }

  async install(): Promise<void> {
    const f = this.found;
    const staged = this.staged;
    if (this.state.kind !== "ready" || !f || staged === null) return;
    const back: UpdateState = { kind: "ready", version: f.version };
    if (this.replyingRefuses()) return;
    this.set({ kind: "installing" });
    if (!(await this.hold(back))) return;
    if (!(await this.saved(back))) return;
    try {
      await this.env.invoke("state_set", { key: RELEASE_NOTES_KEY, value: JSON.stringify({ version: f.version, notes: f.body }) });
    } catch (e) {
      this.env.log("keeping release notes failed", e);
    }
    try {
      await this.env.invoke("save_window_layout");
    } catch (e) {
      this.env.log("saving the window layout failed", e);
    }
    try {
      await this.env.invoke("update_install", { rid: staged });
    } catch (e) {
      this.env.log("update install failed", e);
      this.forget();
      this.release();
      this.set({ kind: "failed" });
      return;
    }
    // The installed bytes are gone from the core's table with the install.
    this.staged = null;
    this.found = null;
    this.set({ kind: "installed", version: f.version });
    return this.restart(true);
  }

  async restart(afterInstall: boolean): Promise<void> {
    if (this.state.kind !== "installed") return;
    const back: UpdateState = this.state;
    if (this.replyingRefuses()) {
      if (afterInstall) this.release();
      return;
    }
    this.set({ kind: "installing" });
    if (!afterInstall && !(await this.hold(back))) return;
    if (!(await this.saved(back))) return;
    try {
      await this.env.invoke("plugin:process|restart");
    } catch (e) {
      this.env.log("restart failed", e);
      this.release();
      this.set(back);
    }
  }

  private clearUpToDate(): void {
    if (this.upToDateTimer !== null) clearTimeout(this.upToDateTimer);
    this.upToDateTimer = null;
  }

  private close(rid: number): void {
    this.env.invoke("core:resources|close", { rid }).catch(() => {});
  }

  // The update found last and its bytes are let go.
  private forget(): void {
    if (this.found) this.close(this.found.rid);
    if (this.staged !== null) this.close(this.staged);
    this.found = null;
    this.staged = null;
  }
}

// Stores the chat on screen's draft, every drafts and the open chat, and
// waits for the writes the page still has queued.
export async function saveUnsentWork(): Promise<void> {
  const c = app.current;
  if (c) {
    app.drafts.set(draftKey(c.projectId, c.started ? c.sessionId : null), {
      projectId: c.projectId,
      text: c.draft,
      queued: [...c.queuedMessages],
      attachments: [...c.pendingAttachments],
    });
  }
  if (!app.draftsLoaded) throw new Error("Your stored drafts couldn't be read");
  await app.state.write(DRAFTS_KEY, () => storedDraftsText(app.drafts));
  await app.state.write(OPEN_CHAT_KEY, () => openChatText(app.current));
  await app.state.settled();
}

export const pageUpdateEnv: UpdateEnv = {
  invoke,
  channel: (onmessage) => channel(onmessage),
  toast: showToast,
  log: (words, e) => console.error(words, e === undefined ? "" : failureText(e)),
  replying: () => [...app.chats.values()].filter((c) => c.busy).map((c) => c.title),
  saveUnsentWork,
  autoUpdate: () => app.state.read("settings.auto_update").then((v) => v !== "off", () => false),
};

export const updates = new UpdateMachine(pageUpdateEnv);

// The banner and the sidebar button follow the state. Only what changed is
// written: while a download runs, a new percent rewrites the detail line and
// the bar's width, and nothing else of the banner.
export function bindUpdateBanner(
  m: UpdateMachine = updates,
  banner: HTMLElement | null = document.getElementById("updateBanner"),
  button: HTMLButtonElement | null = document.getElementById("checkUpdatesBtn") as HTMLButtonElement | null,
): void {
  if (!banner || !button) return;
  banner.innerHTML = '<button type="button" class="update-banner-button"><strong></strong><span></span></button>';
  const inner = banner.querySelector<HTMLButtonElement>("button")!;
  const [title, detail] = [inner.querySelector("strong")!, inner.querySelector("span")!];
  let drawn: (BannerView & { busy: boolean; offered: boolean }) | null = null;
  const draw = (s: UpdateState) => {
    const was = drawn;
    const v = bannerView(s);
    const busy = checkButtonBusy(s);
    // Shown once the updater has answered that this build can update: a
    // build without a release feed never offers the check.
    const offered = m.setUp === true;
    drawn = { ...v, busy, offered };
    if (was?.offered !== offered) button.hidden = !offered;
    if (was?.hidden !== v.hidden) banner.hidden = v.hidden;
    if (was?.style !== v.style) banner.dataset.style = v.style;
    if (was?.progress !== v.progress) banner.style.setProperty("--update-progress", v.progress);
    if (was?.disabled !== v.disabled) inner.disabled = v.disabled;
    if (was?.title !== v.title) title.textContent = v.title;
    if (was?.detail !== v.detail) detail.textContent = v.detail;
    if (was?.busy !== busy) {
      // Busy, not disabled: a press during an automatic check makes it visible.
      button.classList.toggle("busy", busy);
      button.setAttribute("aria-busy", String(busy));
    }
  };
  m.onChange(draw);
  draw(m.state);
  inner.addEventListener("click", () => void m.clickBanner());
  button.addEventListener("click", () => void m.check(true));
}

// Release notes ----------------------------------------------------------

let kept: ReleaseNotes | null = null;

// The notes of the running version, while they are kept.
export function keptReleaseNotes(): ReleaseNotes | null {
  return kept;
}

export function showReleaseNotesDialog(n: ReleaseNotes): void {
  const body = showDialog(
    html`<h2>What’s new in Quenmoor ${n.version}</h2><div class="markdown release-notes">${raw(renderMarkdown(n.notes))}</div>
      <div class="dialog-actions"><button type="button" class="button primary" data-act="got-it">Got it</button></div>`,
    { size: "md", className: "release-notes-dialog" },
  );
  const ok = body.querySelector<HTMLButtonElement>('[data-act="got-it"]')!;
  ok.addEventListener("click", () => closeDialog(ok));
}

// At the end of the boot: notes of another version, or that don't read, are
// cleared; the running version's show once.
export async function releaseNotesAtStart(running: string | null, inv: Invoke = invoke): Promise<void> {
  kept = null;
  let text: unknown;
  try {
    text = await inv<unknown>("state_get", { key: RELEASE_NOTES_KEY });
  } catch {
    return;
  }
  if (typeof text !== "string" || text === "") return;
  const n = readReleaseNotes(text);
  if (!n || running === null || n.version !== running) {
    await inv("state_set", { key: RELEASE_NOTES_KEY, value: "" }).catch(() => {});
    return;
  }
  kept = n;
  if (n.seen) return;
  kept = { ...n, seen: true };
  try {
    await inv("state_set", { key: RELEASE_NOTES_KEY, value: releaseNotesText(kept) });
  } catch {
    // Shown now all the same; the next start shows them again.
  }
  if (!isOpen("modal")) showReleaseNotesDialog(kept);
}
