// The update's states against a fake core on fake clocks: the checks, the
// download's stall, every guard of the install and the restart, and the
// release notes of the next start.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { bannerView, type UpdateState, updateRowView } from "../lib/updates";
import { freshPage } from "../chat/test_page";
import { closeDialog } from "../ui/dialog";
import { releaseNotesAtStart, keptReleaseNotes, saveUnsentWork, UpdateMachine, type UpdateEnv, bindUpdateBanner } from "./updates";
import { app } from "./app";
import { setInvoke } from "./core";
import { newChatState } from "../state/chat_state";

type Answer = (args: Record<string, unknown> | undefined) => unknown;

interface Fake {
  env: UpdateEnv;
  calls: { cmd: string; args?: Record<string, unknown> }[];
  answers: Record<string, Answer>;
  toasts: string[];
  logs: string[];
  replying: string[];
  auto: boolean;
  saveFails: string | null;
  channel: ((m: unknown) => void) | null;
}

const UPDATE = { rid: 7, version: "0.13.0", body: "Smaller **and** faster." };

function fake(): Fake {
  const f: Fake = {
    calls: [],
    answers: {},
    toasts: [],
    logs: [],
    replying: [],
    auto: true,
    saveFails: null,
    channel: null,
    env: null as unknown as UpdateEnv,
  };
  f.env = {
    invoke: async <T,>(cmd: string, args?: Record<string, unknown>) => {
      f.calls.push({ cmd, args });
      const a = f.answers[cmd];
      return (a ? await a(args) : null) as T;
    },
    channel: (on) => {
      f.channel = on;
      return { id: 1 };
    },
    toast: (t) => f.toasts.push(t),
    log: (w) => f.logs.push(w),
    replying: () => f.replying,
    saveUnsentWork: async () => {
      if (f.saveFails) throw new Error(f.saveFails);
    },
    autoUpdate: async () => f.auto,
  };
  return f;
}

const never = () => new Promise(() => {});
const flush = () => vi.advanceTimersByTimeAsync(0);
const title = (s: UpdateState) => (bannerView(s).hidden ? "(hidden)" : bannerView(s).title);
const count = (f: Fake, cmd: string) => f.calls.filter((c) => c.cmd === cmd).length;

// A machine that holds a downloaded update, ready to install.
async function ready(f: Fake): Promise<UpdateMachine> {
  f.answers["plugin:updater|check"] = () => UPDATE;
  f.answers.update_download = () => 21;
  const m = new UpdateMachine(f.env);
  await m.check(true);
  expect(m.state).toEqual({ kind: "ready", version: "0.13.0" });
  f.calls = [];
  return m;
}

// An update found by an automatic check with automatic updates off, whose
// download answers only when the test says.
async function availableWithHeldDownload(f: Fake): Promise<{ m: UpdateMachine; done: (v: unknown) => void }> {
  f.auto = false;
  f.answers["plugin:updater|check"] = () => UPDATE;
  const held = { done: (_v: unknown) => {} };
  f.answers.update_download = () => new Promise((r) => (held.done = r));
  const m = new UpdateMachine(f.env);
  await m.check(false);
  return { m, done: (v) => held.done(v) };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("checking", () => {
  it("an automatic check that finds nothing never shows the banner", async () => {
    const f = fake();
    let answer: (v: unknown) => void = () => {};
    f.answers["plugin:updater|check"] = () => new Promise((r) => (answer = r));
    const m = new UpdateMachine(f.env);
    const seen: string[] = [];
    m.onChange((s) => seen.push(title(s)));
    m.start();
    await vi.advanceTimersByTimeAsync(7_999);
    expect(count(f, "plugin:updater|check")).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(count(f, "plugin:updater|check")).toBe(1);
    answer(null);
    await flush();
    expect(seen).toEqual(["(hidden)", "(hidden)"]);
    expect(m.state.kind).toBe("idle");
    // The next one six hours on.
    f.answers["plugin:updater|check"] = () => null;
    await vi.advanceTimersByTimeAsync(6 * 3600_000 - 1);
    expect(count(f, "plugin:updater|check")).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(count(f, "plugin:updater|check")).toBe(2);
    expect(seen.every((s) => s === "(hidden)")).toBe(true);
    m.stop();
  });

  it("Check for updates during an automatic check makes it visible and starts no second one", async () => {
    const f = fake();
    let answer: (v: unknown) => void = () => {};
    f.answers["plugin:updater|check"] = () => new Promise((r) => (answer = r));
    const m = new UpdateMachine(f.env);
    void m.check(false);
    expect(m.state).toEqual({ kind: "checking", visible: false });
    void m.check(true);
    void m.act();
    expect(m.state).toEqual({ kind: "checking", visible: true });
    expect(count(f, "plugin:updater|check")).toBe(1);
    answer(null);
    await flush();
    // Now asked by the user: up to date for four seconds.
    expect(title(m.state)).toBe("Up to date");
    await vi.advanceTimersByTimeAsync(3_999);
    expect(m.state.kind).toBe("upToDate");
    await vi.advanceTimersByTimeAsync(1);
    expect(m.state.kind).toBe("idle");
  });

  it.each([
    ["automatic", false, "idle"],
    ["asked", true, "failed"],
  ] as const)("a check with no answer in 15 seconds fails (%s) and its late update is closed", async (_, user, end) => {
    const f = fake();
    let answer: (v: unknown) => void = () => {};
    f.answers["plugin:updater|check"] = () => new Promise((r) => (answer = r));
    const m = new UpdateMachine(f.env);
    void m.check(user);
    await vi.advanceTimersByTimeAsync(14_999);
    expect(m.state.kind).toBe("checking");
    await vi.advanceTimersByTimeAsync(1);
    expect(m.state.kind).toBe(end);
    expect(f.logs).toEqual(["update check failed"]);
    answer(UPDATE);
    await flush();
    expect(f.calls.filter((c) => c.cmd === "core:resources|close").map((c) => c.args)).toEqual([{ rid: 7 }]);
    expect(m.state.kind).toBe(end);
  });

  it.each<[string, UpdateState["kind"], boolean, number]>([
    ["ready", "ready", true, 0],
    ["available, automatic", "available", false, 0],
    ["available, asked", "available", true, 1],
  ])("in %s a check asks the updater %s time(s)", async (_, kind, user, checks) => {
    const f = fake();
    f.auto = kind === "ready";
    f.answers["plugin:updater|check"] = () => UPDATE;
    f.answers.update_download = () => 21;
    const m = new UpdateMachine(f.env);
    await m.check(false);
    expect(m.state.kind).toBe(kind);
    f.calls = [];
    await m.check(user);
    expect(count(f, "plugin:updater|check")).toBe(checks);
  });

  it.each([
    ["a text", "0.13.0", []],
    ["no handle", { version: "0.13.0", body: "" }, []],
    ["a handle that isn't one", { rid: -1, version: "0.13.0" }, []],
    ["no version", { rid: 4, body: "x" }, [{ rid: 4 }]],
    ["a version past its length", { rid: 4, version: "9".repeat(65) }, [{ rid: 4 }]],
  ])("an answer with %s is a failed check, its handle closed", async (_, answer, closed) => {
    const f = fake();
    f.answers["plugin:updater|check"] = () => answer;
    const m = new UpdateMachine(f.env);
    await m.check(true);
    expect(m.state.kind).toBe("failed");
    expect(f.logs).toEqual(["update check failed"]);
    expect(f.calls.filter((c) => c.cmd === "core:resources|close").map((c) => c.args)).toEqual(closed);
  });

  it("release notes past their length are cut", async () => {
    const f = fake();
    f.answers["plugin:updater|check"] = () => ({ ...UPDATE, body: "n".repeat(70 * 1024) });
    f.answers.update_download = () => 21;
    const m = new UpdateMachine(f.env);
    await m.check(false);
    await m.act();
    const stored = JSON.parse(f.calls.find((c) => c.cmd === "state_set")!.args!.value as string);
    expect(stored.notes).toHaveLength(64 * 1024);
  });

  it("a new update replaces the one found before, whose handle is closed", async () => {
    const f = fake();
    f.auto = false;
    f.answers["plugin:updater|check"] = () => UPDATE;
    const m = new UpdateMachine(f.env);
    await m.check(false);
    f.answers["plugin:updater|check"] = () => ({ ...UPDATE, rid: 8, version: "0.14.0" });
    await m.check(true);
    expect(m.state).toEqual({ kind: "available", version: "0.14.0" });
    expect(f.calls.filter((c) => c.cmd === "core:resources|close").map((c) => c.args)).toEqual([{ rid: 7 }]);
  });
});

describe("downloading", () => {
  it("with automatic updates off, Update available downloads only on a click", async () => {
    const f = fake();
    const { m, done } = await availableWithHeldDownload(f);
    expect(bannerView(m.state)).toMatchObject({ title: "Update available", detail: "Download version 0.13.0", style: "ready", hidden: false });
    await vi.advanceTimersByTimeAsync(3600_000);
    expect(count(f, "update_download")).toBe(0);
    void m.clickBanner();
    expect(f.calls.find((c) => c.cmd === "update_download")!.args).toEqual({ rid: 7, onEvent: { id: 1 } });
    expect(bannerView(m.state)).toMatchObject({ title: "Downloading update", detail: "Version 0.13.0", disabled: true, progress: "0%" });
    f.channel!({ event: "Started", data: { contentLength: 1000 } });
    f.channel!({ event: "Progress", data: { chunkLength: 333 } });
    expect(bannerView(m.state)).toMatchObject({ detail: "33% of version 0.13.0", progress: "33%" });
    f.channel!({ event: "Progress", data: { chunkLength: 666 } });
    expect(bannerView(m.state).detail).toBe("99% of version 0.13.0");
    f.channel!({ event: "Progress", data: { chunkLength: 5000 } });
    expect(bannerView(m.state).detail).toBe("99% of version 0.13.0");
    done(21);
    await flush();
    expect(bannerView(m.state)).toMatchObject({ title: "Restart to update", detail: "Version 0.13.0 is ready" });
  });

  it.each([
    ["no Started", [{ event: "Progress", data: { chunkLength: 5 } }], "Version 0.13.0"],
    ["a Started without a length", [{ event: "Started", data: {} }, { event: "Progress", data: { chunkLength: 5 } }], "Version 0.13.0"],
    ["hostile numbers", [{ event: "Started", data: { contentLength: 100 } }, { event: "Progress", data: { chunkLength: -50 } }, { event: "Progress", data: { chunkLength: "20" } }, { event: "Progress", data: { chunkLength: 10 } }], "10% of version 0.13.0"],
    ["junk messages", [null, 7, "Progress", { event: "Finished" }], "Version 0.13.0"],
  ])("progress with %s", async (_, messages, detail) => {
    const f = fake();
    f.answers["plugin:updater|check"] = () => UPDATE;
    f.answers.update_download = never;
    const m = new UpdateMachine(f.env);
    void m.check(false);
    await flush();
    for (const msg of messages) f.channel!(msg);
    expect(bannerView(m.state).detail).toBe(detail);
  });

  it("60 seconds without progress end in Update failed, each message restarting the clock", async () => {
    const f = fake();
    const { m, done } = await availableWithHeldDownload(f);
    void m.act();
    f.channel!({ event: "Started", data: { contentLength: 10 } });
    await vi.advanceTimersByTimeAsync(59_000);
    f.channel!({ event: "Progress", data: { chunkLength: 1 } });
    await vi.advanceTimersByTimeAsync(59_999);
    expect(m.state.kind).toBe("downloading");
    await vi.advanceTimersByTimeAsync(1);
    expect(bannerView(m.state)).toMatchObject({ title: "Update failed", detail: "Click to try again", style: "failed" });
    expect(f.logs).toEqual(["update download failed"]);
    // The bytes that still come are let go, and the state stays.
    done(21);
    await flush();
    expect(f.calls.filter((c) => c.cmd === "core:resources|close").map((c) => c.args)).toEqual([{ rid: 7 }, { rid: 21 }]);
    expect(m.state.kind).toBe("failed");
  });

  it("turning automatic updates on while an update is available downloads it", async () => {
    const f = fake();
    f.auto = false;
    f.answers["plugin:updater|check"] = () => UPDATE;
    f.answers.update_download = () => 21;
    const m = new UpdateMachine(f.env);
    await m.check(false);
    await m.autoUpdateTurnedOn();
    expect(m.state).toEqual({ kind: "ready", version: "0.13.0" });
    await m.autoUpdateTurnedOn();
    expect(count(f, "update_download")).toBe(1);
  });
});

describe("installing and restarting", () => {
  const released = (f: Fake) => count(f, "scheduler_release_update_hold");

  it("goes through every step in order and restarts", async () => {
    const f = fake();
    const m = await ready(f);
    await m.act();
    expect(f.calls.map((c) => c.cmd)).toEqual(["scheduler_hold_for_update", "state_set", "save_window_layout", "update_install", "plugin:process|restart"]);
    expect(f.calls[1].args).toEqual({ key: "updates.release_notes", value: JSON.stringify({ version: "0.13.0", notes: UPDATE.body }) });
    expect(f.calls[3].args).toEqual({ rid: 21 });
    expect(m.state.kind).toBe("installing");
  });

  it.each<[string, (f: Fake) => void, string | null, string, number, string[]]>([
    ["one chat replying", (f) => (f.replying = ["A".repeat(70)]), `“${"A".repeat(59)}…” is still replying. Let it finish or stop it, then restart to update.`, "ready", 0, []],
    ["two chats replying", (f) => (f.replying = ["a", "b"]), "2 chats are still replying. Let them finish or stop them, then restart to update.", "ready", 0, []],
    ["a hold that fails", (f) => (f.answers.scheduler_hold_for_update = () => Promise.reject(new Error("locked"))), "Quenmoor didn’t restart because it couldn’t check for a scheduled run. Try again in a moment.", "ready", 0, ["holding scheduled runs failed"]],
    ["a run going", (f) => (f.answers.scheduler_hold_for_update = () => "Morning inbox " + "x".repeat(60)), `A scheduled run of “Morning inbox ${"x".repeat(45)}…” is still going. Let it finish or stop it in its task, then restart to update.`, "ready", 0, []],
    ["a run going of a task without a name", (f) => (f.answers.scheduler_hold_for_update = () => "  "), "A scheduled run is still going. Let it finish or stop it in its task, then restart to update.", "ready", 0, []],
    ["unsent work that can't be saved", (f) => (f.saveFails = "disk full " + "y".repeat(300)), `Quenmoor didn’t restart because your unsent messages couldn’t be saved: disk full ${"y".repeat(189)}…`, "ready", 1, ["saving unsent work failed"]],
    ["an install that fails", (f) => (f.answers.update_install = () => Promise.reject(new Error("bad signature"))), null, "failed", 1, ["update install failed"]],
    ["a restart that fails", (f) => (f.answers["plugin:process|restart"] = () => Promise.reject(new Error("no"))), null, "installed", 1, ["restart failed"]],
    ["notes and layout that can't be stored", (f) => {
      f.answers.state_set = () => Promise.reject(new Error("locked"));
      f.answers.save_window_layout = () => Promise.reject(new Error("locked"));
    }, null, "installing", 0, ["keeping release notes failed", "saving the window layout failed"]],
  ])("Restart to update with %s", async (_, arrange, toast, end, releases, logs) => {
    const f = fake();
    const m = await ready(f);
    arrange(f);
    await m.act();
    expect(f.toasts).toEqual(toast ? [toast] : []);
    expect(m.state.kind).toBe(end);
    expect(f.logs).toEqual(logs);
    expect(released(f)).toBe(releases);
    if (end === "ready") expect(title(m.state)).toBe("Restart to update");
    if (end === "failed") expect(count(f, "core:resources|close")).toBe(2);
  });

  it.each<[string, (f: Fake) => void, string, number]>([
    ["a chat replying", (f) => (f.replying = ["Quarterly review"]), "“Quarterly review” is still replying. Let it finish or stop it, then restart to update.", 0],
    ["a run going", (f) => (f.answers.scheduler_hold_for_update = () => "Morning inbox"), "A scheduled run of “Morning inbox” is still going. Let it finish or stop it in its task, then restart to update.", 0],
    ["a hold that fails", (f) => (f.answers.scheduler_hold_for_update = () => Promise.reject(new Error("x"))), "Quenmoor didn’t restart because it couldn’t check for a scheduled run. Try again in a moment.", 0],
    ["unsent work that can't be saved", (f) => (f.saveFails = "locked"), "Quenmoor didn’t restart because your unsent messages couldn’t be saved: locked", 1],
  ])("Restart to finish updating with %s stays installed", async (_, arrange, toast, releases) => {
    const f = fake();
    const m = await ready(f);
    f.answers["plugin:process|restart"] = () => Promise.reject(new Error("no"));
    await m.act();
    expect(m.state).toEqual({ kind: "installed", version: "0.13.0" });
    f.calls = [];
    f.toasts = [];
    arrange(f);
    await m.clickBanner();
    expect(f.toasts).toEqual([toast]);
    expect(title(m.state)).toBe("Restart to finish updating");
    expect(released(f)).toBe(releases);
    expect(count(f, "update_install")).toBe(0);
  });

  it("a chat replying right after the install releases the hold taken for it", async () => {
    const f = fake();
    const m = await ready(f);
    f.answers.update_install = () => {
      f.replying = ["Late reply"];
      return null;
    };
    await m.act();
    expect(m.state.kind).toBe("installed");
    expect(released(f)).toBe(1);
    expect(count(f, "plugin:process|restart")).toBe(0);
  });
});

describe("the texts of each state", () => {
  it.each<[UpdateState, string, string, string, boolean]>([
    [{ kind: "idle" }, "Updates", "Quenmoor looks for a new version every few hours.", "Check for updates", false],
    [{ kind: "checking", visible: false }, "Checking for updates…", "Asking the release server", "Check for updates", true],
    [{ kind: "upToDate" }, "Up to date", "No new version available", "Check for updates", false],
    [{ kind: "available", version: "2" }, "Update available", "Download version 2", "Download", false],
    [{ kind: "downloading", version: "2", percent: 40 }, "Downloading update", "40% of version 2", "Downloading…", true],
    [{ kind: "ready", version: "2" }, "Update ready", "Version 2 is ready", "Restart to update", false],
    [{ kind: "installing" }, "Installing…", "Quenmoor will reopen", "Installing…", true],
    [{ kind: "installed", version: "2" }, "Update installed", "Version 2 is installed", "Restart", false],
    [{ kind: "failed" }, "Update failed", "The last check or download didn't finish.", "Try again", false],
  ])("the About row in %o", (s, t, d, b, busy) => {
    expect(updateRowView(s)).toEqual({ title: t, detail: d, button: b, busy });
  });

  it("the banner and the sidebar button in the page follow the state", async () => {
    freshPage();
    const f = fake();
    f.auto = false;
    f.answers["plugin:updater|check"] = () => UPDATE;
    f.answers.update_download = never;
    const m = new UpdateMachine(f.env);
    bindUpdateBanner(m);
    const banner = document.getElementById("updateBanner")!;
    const side = document.getElementById("checkUpdatesBtn") as HTMLButtonElement;
    expect(banner.hidden).toBe(true);
    // Offered once the updater has answered that this build can update.
    expect(side.hidden).toBe(true);
    side.click();
    expect(banner.textContent).toBe("Checking for updates…Asking the release server");
    expect(side.getAttribute("aria-busy")).toBe("true");
    // Still pressable while busy: the press makes no second check.
    side.click();
    expect(f.calls.filter((c) => c.cmd === "plugin:updater|check")).toHaveLength(1);
    await flush();
    expect(banner.textContent).toBe("Update availableDownload version 0.13.0");
    expect(side.hidden).toBe(false);
    expect(banner.dataset.style).toBe("ready");
    banner.querySelector("button")!.click();
    f.channel!({ event: "Started", data: { contentLength: 4 } });
    f.channel!({ event: "Progress", data: { chunkLength: 1 } });
    expect(banner.textContent).toBe("Downloading update25% of version 0.13.0");
    expect(banner.style.getPropertyValue("--update-progress")).toBe("25%");
    expect(banner.querySelector("button")!.disabled).toBe(true);
  });

  it("a new percent rewrites only the banner's detail line and its bar", async () => {
    freshPage();
    const f = fake();
    f.answers["plugin:updater|check"] = () => UPDATE;
    f.answers.update_download = never;
    const m = new UpdateMachine(f.env);
    bindUpdateBanner(m);
    void m.check(true);
    await flush();
    f.channel!({ event: "Started", data: { contentLength: 4 } });
    const watch = new MutationObserver(() => {});
    watch.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
    const written = () => [
      ...new Set(watch.takeRecords().map((r) => `${(r.target as Element).id || r.target.nodeName.toLowerCase()} ${r.type === "attributes" ? r.attributeName : r.type}`)),
    ];
    f.channel!({ event: "Progress", data: { chunkLength: 1 } });
    expect(written()).toEqual(["updateBanner style", "span childList"]);
    expect(document.getElementById("updateBanner")!.textContent).toBe("Downloading update25% of version 0.13.0");
    watch.disconnect();
  });
});

describe("release notes at the next start", () => {
  let store: Map<string, string>;
  let writes: [string, string][];
  const inv = async <T,>(cmd: string, args?: Record<string, unknown>): Promise<T> => {
    if (cmd === "state_get") return (store.get(args!.key as string) ?? null) as T;
    if (cmd === "state_set") {
      writes.push([args!.key as string, args!.value as string]);
      store.set(args!.key as string, args!.value as string);
    }
    return null as T;
  };
  const dialogTitle = () => (document.getElementById("modal") as HTMLDialogElement).open ? document.querySelector("#modalBody h2")?.textContent : null;

  beforeEach(() => {
    vi.useRealTimers();
    freshPage();
    closeDialog();
    store = new Map();
    writes = [];
  });

  it.each([
    ["an older version's", JSON.stringify({ version: "0.12.0", notes: "Old." })],
    ["not JSON", "{version"],
    ["blank notes", JSON.stringify({ version: "0.13.0", notes: "  " })],
    ["a version that isn't text", JSON.stringify({ version: 13, notes: "x" })],
    ["a list", "[1,2]"],
    ["too long", JSON.stringify({ version: "0.13.0", notes: "x".repeat(300 * 1024) })],
  ])("%s notes are cleared without showing", async (_, stored) => {
    store.set("updates.release_notes", stored);
    await releaseNotesAtStart("0.13.0", inv);
    expect(writes).toEqual([["updates.release_notes", ""]]);
    expect(dialogTitle()).toBeNull();
    expect(keptReleaseNotes()).toBeNull();
  });

  it("the running version's notes show once, as sanitised Markdown", async () => {
    store.set("updates.release_notes", JSON.stringify({ version: "0.13.0", notes: "**Faster** <img src=x onerror=alert(1)>" }));
    await releaseNotesAtStart("0.13.0", inv);
    expect(dialogTitle()).toBe("What’s new in Quenmoor 0.13.0");
    const body = document.getElementById("modalBody")!;
    expect(body.querySelector(".release-notes strong")!.textContent).toBe("Faster");
    expect(body.querySelector("[onerror]")).toBeNull();
    expect(JSON.parse(store.get("updates.release_notes")!)).toEqual({ version: "0.13.0", notes: "**Faster** <img src=x onerror=alert(1)>", seen: true });
    body.querySelector<HTMLButtonElement>('[data-act="got-it"]')!.click();
    expect(dialogTitle()).toBeNull();
    await releaseNotesAtStart("0.13.0", inv);
    expect(dialogTitle()).toBeNull();
    expect(keptReleaseNotes()!.version).toBe("0.13.0");
    expect(writes).toHaveLength(1);
  });

  it("an empty value ends there", async () => {
    store.set("updates.release_notes", "");
    await releaseNotesAtStart("0.13.0", inv);
    expect(writes).toEqual([]);
  });
});

describe("saving unsent work before a restart", () => {
  let writes: [string, string][];
  let refuse: string | null;
  beforeEach(() => {
    vi.useRealTimers();
    freshPage();
    writes = [];
    refuse = null;
    setInvoke(async <T,>(cmd: string, args?: Record<string, unknown>): Promise<T> => {
      if (cmd === "state_set") {
        if (args!.key === refuse) throw new Error("The store is locked.");
        writes.push([args!.key as string, args!.value as string]);
      }
      return null as T;
    });
  });

  it("stores the draft on screen, every draft and the open chat", async () => {
    app.draftsLoaded = true;
    const chat = newChatState("p1", "s1");
    chat.started = true;
    chat.draft = "Half a thought";
    app.current = chat;
    await saveUnsentWork();
    expect(writes.map((w) => w[0])).toEqual(["tolvane.drafts", "tolvane.open-chat"]);
    expect(Object.values(JSON.parse(writes[0][1]) as Record<string, { text: string }>).map((d) => d.text)).toEqual(["Half a thought"]);
    expect(JSON.parse(writes[1][1])).toEqual({ projectId: "p1", sessionId: "s1" });
  });

  it.each([
    ["drafts that never read", false, null],
    ["a write the store refuses", true, "tolvane.drafts"],
  ])("fails with %s", async (_, loaded, refused) => {
    app.draftsLoaded = loaded;
    refuse = refused;
    await expect(saveUnsentWork()).rejects.toThrow();
  });
});

describe("a build without a release feed", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it.each([false, true])("a check (asked by the user: %s) answers that, and the page offers no update", async (user) => {
    freshPage();
    const f = fake();
    f.answers["plugin:updater|check"] = () => Promise.reject(new Error("Updates are not set up in this build of Quenmoor."));
    const m = new UpdateMachine(f.env);
    bindUpdateBanner(m);
    const banner = document.getElementById("updateBanner")!;
    const side = document.getElementById("checkUpdatesBtn") as HTMLButtonElement;
    if (user) await m.check(true);
    else {
      m.start();
      await vi.advanceTimersByTimeAsync(8_000);
    }
    await flush();
    expect(m.state).toEqual({ kind: "unavailable" });
    expect(banner.hidden).toBe(true);
    expect(side.hidden).toBe(true);
    expect(f.logs).toEqual([]);
    // Nothing is asked again: not by the timer, nor by the row's button.
    await vi.advanceTimersByTimeAsync(7 * 60 * 60 * 1000);
    await m.act();
    expect(count(f, "plugin:updater|check")).toBe(1);
    m.stop();
  });

  it("another failure is still a failed check", async () => {
    const f = fake();
    f.answers["plugin:updater|check"] = () => Promise.reject(new Error("The release server answered 503"));
    const m = new UpdateMachine(f.env);
    await m.check(true);
    expect(m.state).toEqual({ kind: "failed" });
    expect(m.setUp).toBe(true);
  });
});
