// What the page shows of an update: the states it goes through, the banner
// in the sidebar's foot and the row in About & updates, and the release
// notes a new version keeps for its first start.
import { cut, readJsonObject } from "./text";

export type UpdateState =
  | { kind: "idle" }
  | { kind: "checking"; visible: boolean }
  | { kind: "upToDate" }
  | { kind: "available"; version: string }
  | { kind: "downloading"; version: string; percent: number | null }
  | { kind: "ready"; version: string }
  | { kind: "installing" }
  | { kind: "installed"; version: string }
  | { kind: "failed" }
  // The build has no release feed: nothing to check, and nothing offered.
  | { kind: "unavailable" };

// The updater's answer in a build without a release feed; it is not a
// failed check but a fact of the build.
export const UPDATES_NOT_SET_UP = "Updates are not set up in this build of Quenmoor.";

export type BannerStyle = "ready" | "working" | "quiet" | "failed";

export interface BannerView {
  hidden: boolean;
  disabled: boolean;
  title: string;
  detail: string;
  style: BannerStyle;
  progress: string;
}

export function bannerView(s: UpdateState): BannerView {
  const shown = (title: string, detail: string, style: BannerStyle, disabled = false): BannerView => ({
    hidden: false,
    disabled,
    title,
    detail,
    style,
    progress: "0%",
  });
  switch (s.kind) {
    case "available":
      return shown("Update available", `Download version ${s.version}`, "ready");
    case "downloading":
      return {
        ...shown("Downloading update", s.percent === null ? `Version ${s.version}` : `${s.percent}% of version ${s.version}`, "working", true),
        progress: `${s.percent ?? 0}%`,
      };
    case "ready":
      return shown("Restart to update", `Version ${s.version} is ready`, "ready");
    case "installing":
      return shown("Installing…", "Quenmoor will reopen", "working", true);
    case "installed":
      return shown("Restart to finish updating", `Version ${s.version} is installed`, "ready");
    case "checking":
      return s.visible ? shown("Checking for updates…", "Asking the release server", "quiet", true) : hiddenBanner();
    case "upToDate":
      return shown("Up to date", "No new version available", "quiet");
    case "failed":
      return shown("Update failed", "Click to try again", "failed");
    case "idle":
    case "unavailable":
      return hiddenBanner();
  }
}

function hiddenBanner(): BannerView {
  return { hidden: true, disabled: false, title: "", detail: "", style: "quiet", progress: "0%" };
}

// Whether a click on the banner does anything in this state.
export function bannerActs(s: UpdateState): boolean {
  return s.kind === "available" || s.kind === "ready" || s.kind === "installed" || s.kind === "failed";
}

export interface UpdateRowView {
  title: string;
  detail: string;
  button: string;
  busy: boolean;
}

export function updateRowView(s: UpdateState): UpdateRowView {
  const b = bannerView(s);
  switch (s.kind) {
    case "idle":
      return { title: "Updates", detail: "Quenmoor looks for a new version every few hours.", button: "Check for updates", busy: false };
    case "checking":
      return { title: "Checking for updates…", detail: "Asking the release server", button: "Check for updates", busy: true };
    case "upToDate":
      return { title: b.title, detail: b.detail, button: "Check for updates", busy: false };
    case "available":
      return { title: b.title, detail: b.detail, button: "Download", busy: false };
    case "downloading":
      return { title: b.title, detail: b.detail, button: "Downloading…", busy: true };
    case "ready":
      return { title: "Update ready", detail: b.detail, button: "Restart to update", busy: false };
    case "installing":
      return { title: b.title, detail: b.detail, button: "Installing…", busy: true };
    case "installed":
      return { title: "Update installed", detail: b.detail, button: "Restart", busy: false };
    case "failed":
      return { title: "Update failed", detail: "The last check or download didn't finish.", button: "Try again", busy: false };
    case "unavailable":
      return { title: "Updates", detail: "This build of Quenmoor has no release feed, so it doesn’t look for new versions. Get a new version where you got this one.", button: "", busy: false };
  }
}

// The sidebar's Check for updates button is busy by the About row's rule.
export function checkButtonBusy(s: UpdateState): boolean {
  return updateRowView(s).busy;
}

// The download's share done: rounded, at most 99 until the bytes are in,
// none without a total.
export function downloadPercent(done: number, total: number): number | null {
  if (!(total > 0)) return null;
  return Math.min(99, Math.max(0, Math.round((done / total) * 100)));
}

// An update as the updater's check answers it; null for "nothing newer" and
// for an answer that is not one.
export interface FoundUpdate {
  rid: number;
  version: string;
  body: string;
}

export const MAX_VERSION_TEXT = 64;
export const MAX_NOTES_TEXT = 64 * 1024;

function isRid(v: unknown): v is number {
  return typeof v === "number" && Number.isInteger(v) && v >= 0 && v <= 0xffffffff;
}

export function readFoundUpdate(v: unknown): FoundUpdate | null {
  if (!v || typeof v !== "object") return null;
  const r = v as Record<string, unknown>;
  if (!isRid(r.rid) || typeof r.version !== "string" || r.version === "" || r.version.length > MAX_VERSION_TEXT) return null;
  const body = typeof r.body === "string" ? r.body.slice(0, MAX_NOTES_TEXT) : "";
  return { rid: r.rid, version: r.version, body };
}

export function readStagedId(v: unknown): number | null {
  return isRid(v) ? v : null;
}

// A progress message of the download's channel.
export type DownloadEvent = { kind: "started"; total: number } | { kind: "progress"; chunk: number } | { kind: "other" };

export function readDownloadEvent(m: unknown): DownloadEvent {
  if (!m || typeof m !== "object") return { kind: "other" };
  const r = m as { event?: unknown; data?: unknown };
  const data = r.data && typeof r.data === "object" ? (r.data as Record<string, unknown>) : {};
  const count = (v: unknown) => (typeof v === "number" && Number.isFinite(v) && v > 0 ? v : 0);
  if (r.event === "Started") return { kind: "started", total: count(data.contentLength) };
  if (r.event === "Progress") return { kind: "progress", chunk: count(data.chunkLength) };
  return { kind: "other" };
}

// The stored release notes of the version that installed itself.
export const RELEASE_NOTES_KEY = "updates.release_notes";
// Past this a record is not one the page wrote.
export const MAX_RELEASE_NOTES_RECORD = 256 * 1024;

export interface ReleaseNotes {
  version: string;
  notes: string;
  seen: boolean;
}

export function readReleaseNotes(text: string): ReleaseNotes | null {
  const r = readJsonObject(text, MAX_RELEASE_NOTES_RECORD);
  if (!r || typeof r.version !== "string" || typeof r.notes !== "string" || r.notes.trim() === "") return null;
  return { version: r.version, notes: r.notes, seen: r.seen === true };
}

export function releaseNotesText(n: ReleaseNotes): string {
  return JSON.stringify({ version: n.version, notes: n.notes, seen: n.seen });
}

export function replyingText(titles: string[]): string {
  if (titles.length === 1)
    return `“${cut(titles[0], 60)}” is still replying. Let it finish or stop it, then restart to update.`;
  return `${titles.length} chats are still replying. Let them finish or stop them, then restart to update.`;
}

export function scheduledRunText(name: string): string {
  return name.trim() === ""
    ? "A scheduled run is still going. Let it finish or stop it in its task, then restart to update."
    : `A scheduled run of “${cut(name, 60)}” is still going. Let it finish or stop it in its task, then restart to update.`;
}

export const HOLD_FAILED_TEXT = "Quenmoor didn’t restart because it couldn’t check for a scheduled run. Try again in a moment.";

export function unsavedText(error: string): string {
  return `Quenmoor didn’t restart because your unsent messages couldn’t be saved: ${cut(error, 200)}`;
}
