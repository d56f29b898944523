// @vitest-environment jsdom
// The browser pane: what it draws of each state, its subscriptions, frames,
// merged pointer input, keys and dialogs.
import { beforeEach, expect, it } from "vitest";
import { keyDownEvent, paneShortcut, type KeyLike } from "../lib/browser_keys";
import { paneMarkup } from "../ui/browser_markup";
import { BrowserPane, stateView, type PaneDeps, type PaneState } from "./pane";

const S1 = "11111111-1111-4111-8111-111111111111";
const S2 = "22222222-2222-4222-8222-222222222222";

function state(over: Partial<PaneState> = {}): PaneState {
  return {
    session: S1,
    exists: true,
    tabs: [{ id: "t1", url: "https://shop.test/", title: "Shop", site: "shop.test", loading: false }],
    active: "t1",
    url: "https://shop.test/",
    site: "shop.test",
    title: "Shop",
    loading: false,
    can_back: true,
    can_forward: false,
    control: "agent",
    request: null,
    viewport: { width: 1280, height: 800 },
    sites: [],
    dialog: null,
    ...over,
  };
}

interface Harness {
  pane: BrowserPane;
  calls: { cmd: string; args: Record<string, unknown> }[];
  channels: ((m: unknown) => void)[];
  frames: (() => void)[];
  decodes: { jpeg: ArrayBuffer; resolve: (p: { width: number; height: number }) => void }[];
  drawn: unknown[];
  answer: Map<string, (args: Record<string, unknown>) => Promise<unknown>>;
}

let h: Harness;

function harness(): Harness {
  const calls: Harness["calls"] = [];
  const channels: Harness["channels"] = [];
  const frames: Harness["frames"] = [];
  const decodes: Harness["decodes"] = [];
  const drawn: unknown[] = [];
  const answer = new Map<string, (args: Record<string, unknown>) => Promise<unknown>>();
  const deps: PaneDeps = {
    invoke: (async (cmd: string, args: Record<string, unknown> = {}) => {
      calls.push({ cmd, args });
      const a = answer.get(cmd);
      return a ? a(args) : null;
    }) as PaneDeps["invoke"],
    channel: (onmessage) => {
      channels.push(onmessage);
      return {};
    },
    decode: (jpeg) =>
      new Promise((resolve) => decodes.push({ jpeg, resolve: resolve as unknown as (p: { width: number; height: number }) => void })),
    nextFrame: (run) => void frames.push(run),
    log: () => {},
    reveal: () => {},
    conceal: () => {},
    tabsChanged: () => {},
  };
  HTMLCanvasElement.prototype.getContext = function () {
    return { drawImage: (p: unknown) => drawn.push(p), clearRect: () => {} } as never;
  } as never;
  return { pane: new BrowserPane(deps), calls, channels, frames, decodes, drawn, answer };
}

const settle = () => new Promise((r) => setTimeout(r, 0));
const inputs = () => h.calls.filter((c) => c.cmd === "browser_input").map((c) => c.args.event as Record<string, unknown>);

beforeEach(async () => {
  document.body.innerHTML = paneMarkup();
  h = harness();
  h.pane.bind(S1, "p1");
  await settle();
});

it("draws each state: empty, the assistant's view, loading, and the user's control with a request", () => {
  expect(stateView(null)).toMatchObject({ picture: false, status: "", control: null, banner: null, input: false });
  expect(stateView(state({ exists: false, url: "about:blank" }))).toMatchObject({ picture: false, address: "", reload: false, control: null });
  expect(stateView(state())).toMatchObject({ picture: true, status: "Quenmoor's view", control: "Take over", back: true, forward: false, reload: true, input: false });
  expect(stateView(state({ loading: true })).status).toBe("Loading…");
  expect(stateView(state({ control: "user", request: "Sign in to the shop" }))).toMatchObject({
    status: "You're in control",
    control: "Hand back",
    banner: "Sign in to the shop. Hand back when you're done.",
    input: true,
  });
  expect(stateView(state({ sites: ["a.test", "b.test"] })).footer).toBe("Approved in this chat: a.test, b.test · Quenmoor's own browser, separate from yours");
  expect(stateView(state()).footer).toBe("Quenmoor's own browser · separate from yours · each site needs your approval per chat");

  h.channels.at(-1)!(state({ control: "user", request: "Sign in" }));
  expect((document.getElementById("browserAddress") as HTMLInputElement).hidden).toBe(true);
  expect(document.getElementById("browserRequestText")!.textContent).toBe("Sign in. Hand back when you're done.");
  expect(document.getElementById("browserControl")!.textContent).toBe("Hand back");
  expect(document.getElementById("browserEmpty")!.hidden).toBe(true);
  expect((document.getElementById("browserKeys") as HTMLTextAreaElement).readOnly).toBe(false);
});

it("numbers its subscriptions, runs one at a time keeping only the newest, and reads only the newest", async () => {
  let release: () => void = () => {};
  h.answer.set("browser_view", () => new Promise<void>((r) => (release = r)));
  h.calls.length = 0;
  h.pane.setVisible(true);
  h.pane.bind(S2, "p1");
  h.pane.bind(S1, "p1");
  await settle();
  // The first of the three is running; the other two wait as one.
  const views = () => h.calls.filter((c) => c.cmd === "browser_view");
  expect(views().length).toBe(1);
  release();
  await settle();
  await settle();
  expect(views().length).toBe(2);
  expect(views()[1].args).toMatchObject({ sessionId: S1, visible: true });
  release();
  await settle();
  // A message on an older channel is not read.
  h.channels[h.channels.length - 2](state({ title: "Old" }));
  expect(h.pane.state).toBeNull();
  h.channels.at(-1)!(state());
  expect(h.pane.state?.title).toBe("Shop");
  // Nor a state of another chat.
  h.channels.at(-1)!(state({ session: S2, title: "Other" }));
  expect(h.pane.state?.title).toBe("Shop");
});

it("decodes only the newest undrawn frame", async () => {
  const receive = h.channels.at(-1)!;
  const frames = [1, 2, 3].map((n) => new Uint8Array([n]).buffer);
  for (const f of frames) receive(f);
  expect(h.decodes.length).toBe(1);
  h.decodes[0].resolve({ width: 1280, height: 800 });
  await settle();
  expect(h.decodes.map((d) => new Uint8Array(d.jpeg)[0])).toEqual([1, 3]);
  h.decodes[1].resolve({ width: 1280, height: 800 });
  await settle();
  expect(h.drawn.length).toBe(2);
  expect((document.getElementById("browserCanvas") as HTMLCanvasElement).width).toBe(1280);
});

it("draws no frame of the previous chat after switching", async () => {
  h.channels.at(-1)!(new Uint8Array([1]).buffer);
  expect(h.decodes.length).toBe(1);
  h.pane.bind(S2, "p1");
  h.decodes[0].resolve({ width: 10, height: 10 });
  await settle();
  expect(h.drawn).toEqual([]);
});

it("holds a picture's pixels only while it shows one: none before the first frame, none after the chat or its browser is left", async () => {
  const canvas = document.getElementById("browserCanvas") as HTMLCanvasElement;
  const drawing = HTMLCanvasElement.prototype.getContext;
  let contexts = 0;
  HTMLCanvasElement.prototype.getContext = function (this: HTMLCanvasElement, ...args: unknown[]) {
    contexts++;
    return (drawing as (...a: unknown[]) => unknown).apply(this, args);
  } as never;
  const size = () => [canvas.width, canvas.height];
  const frame = async (receive: (m: unknown) => void) => {
    receive(state());
    receive(new Uint8Array([1]).buffer);
    h.decodes.at(-1)!.resolve({ width: 1280, height: 800 });
    await settle();
  };
  // Bound to a chat, nothing drawn yet: no drawing surface is asked for.
  h.pane.bind(S2, "p1");
  h.pane.bind(S1, "p1");
  await settle();
  expect([size(), contexts]).toEqual([[0, 0], 0]);
  await frame(h.channels.at(-1)!);
  expect([size(), contexts]).toEqual([[1280, 800], 1]);
  h.pane.bind(S2, "p1");
  expect(size()).toEqual([0, 0]);
  h.pane.bind(S1, "p1");
  await settle();
  await frame(h.channels.at(-1)!);
  expect(size()).toEqual([1280, 800]);
  h.channels.at(-1)!(state({ exists: false, url: "about:blank" }));
  expect(size()).toEqual([0, 0]);
});

it("sends ten wheel turns within one frame as one, and moves at most once a frame", async () => {
  h.channels.at(-1)!(state({ control: "user" }));
  const base = { clientX: 0, clientY: 0, altKey: false, ctrlKey: false, metaKey: false, shiftKey: false };
  for (let i = 0; i < 10; i++) h.pane.wheelTurn({ ...base, deltaX: 0, deltaY: i < 5 ? 1 : 10, deltaMode: i < 5 ? 1 : 0 });
  h.pane.pointer("mouseMoved", { ...base, clientX: 1, button: 0, buttons: 0, detail: 0 });
  h.pane.pointer("mouseMoved", { ...base, clientX: 2, button: 0, buttons: 1, detail: 0 });
  expect(h.frames.length).toBe(1);
  h.frames[0]();
  await settle();
  await settle();
  const sent = inputs();
  expect(sent.length).toBe(2);
  expect(sent[0]).toMatchObject({ type: "mouseMoved", button: "left" });
  expect(sent[1]).toMatchObject({ type: "mouseWheel", button: "none", deltaY: 5 * 40 + 5 * 10, deltaX: 0 });
});

it("maps keys by the table, with Ctrl giving the page's editing commands", () => {
  const k = (over: Partial<KeyLike>): KeyLike => ({ key: "", code: "", keyCode: 0, ctrlKey: false, metaKey: false, altKey: false, shiftKey: false, ...over });
  const rows: [Partial<KeyLike>, Record<string, unknown> | null][] = [
    [{ key: "a", code: "KeyA" }, { type: "keyDown", text: "a", keyCode: 65, modifiers: 0 }],
    [{ key: "Enter", code: "Enter" }, { type: "keyDown", text: "\r", keyCode: 13 }],
    [{ key: "ArrowLeft", code: "ArrowLeft" }, { type: "rawKeyDown", keyCode: 37 }],
    [{ key: " ", code: "Space" }, { type: "keyDown", text: " ", keyCode: 32 }],
    [{ key: "F5", code: "F5", keyCode: 116 }, { type: "rawKeyDown", keyCode: 116 }],
    [{ key: "a", code: "KeyA", ctrlKey: true }, { type: "rawKeyDown", command: "selectAll", modifiers: 2 }],
    [{ key: "z", code: "KeyZ", ctrlKey: true }, { command: "undo" }],
    [{ key: "Z", code: "KeyZ", ctrlKey: true, shiftKey: true }, { command: "redo", modifiers: 10 }],
    [{ key: "x", code: "KeyX", ctrlKey: true }, { command: "cut" }],
    [{ key: "c", code: "KeyC", ctrlKey: true }, { command: "copy" }],
    [{ key: "v", code: "KeyV", ctrlKey: true }, null],
    [{ key: "q", code: "KeyQ", metaKey: true }, null],
    [{ key: "Dead", code: "Quote" }, null],
    [{ key: "a", code: "KeyA", keyCode: 229 }, null],
  ];
  for (const [press, expected] of rows) {
    const got = keyDownEvent(k(press));
    if (expected === null) expect(got, JSON.stringify(press)).toBeNull();
    else expect(got, JSON.stringify(press)).toMatchObject(expected);
  }
  expect(keyDownEvent(k({ key: "b", code: "KeyB", ctrlKey: true }))?.command).toBeUndefined();
  // The pane's own chords.
  expect(paneShortcut(k({ key: "Tab", ctrlKey: true, shiftKey: true }))).toEqual({ kind: "previous" });
  expect(paneShortcut(k({ key: "}", code: "BracketRight", ctrlKey: true, shiftKey: true }))).toEqual({ kind: "next" });
  expect(paneShortcut(k({ key: "3", code: "Digit3", ctrlKey: true }))).toEqual({ kind: "tab", index: 2 });
  expect(paneShortcut(k({ key: "9", code: "Digit9", ctrlKey: true }))).toEqual({ kind: "last" });
  expect(paneShortcut(k({ key: "[", code: "BracketLeft", ctrlKey: true }))).toEqual({ kind: "back" });
  expect(paneShortcut(k({ key: "l", code: "KeyL", ctrlKey: true }))).toEqual({ kind: "address" });
  expect(paneShortcut(k({ key: "r", code: "KeyR", ctrlKey: true, altKey: true }))).toBeNull();
  expect(paneShortcut(k({ key: "t", code: "KeyT", ctrlKey: true, repeat: true }))).toBeNull();
  expect(paneShortcut(k({ key: "t", code: "KeyT", metaKey: true }))).toBeNull();
});

it("holds keys until they are released, and releases them all on blur", async () => {
  h.channels.at(-1)!(state({ control: "user" }));
  const press = { key: "Shift", code: "ShiftLeft", keyCode: 16, ctrlKey: false, metaKey: false, altKey: false, shiftKey: true };
  expect(h.pane.keyDown(press)).toBe(true);
  h.pane.releaseKeys();
  h.pane.keyUp(press);
  await settle();
  await settle();
  expect(inputs().map((e) => e.type)).toEqual(["rawKeyDown", "keyUp"]);
});

it("shows a page dialog once, and none while the assistant is in control", async () => {
  const form = document.getElementById("browserDialog")!;
  const dialog = { kind: "confirm", message: "Sure?", default: "" };
  h.channels.at(-1)!(state({ dialog }));
  expect(form.hidden).toBe(true);
  h.channels.at(-1)!(state({ control: "user", dialog }));
  expect(form.hidden).toBe(false);
  expect(document.getElementById("browserDialogText")!.textContent).toBe("Sure?");
  expect(document.getElementById("browserDialogCancel")!.hidden).toBe(false);
  await h.pane.answerDialog(true);
  expect(h.calls.at(-1)).toMatchObject({ cmd: "browser_dialog", args: { sessionId: S1, accept: true } });
  // The same dialog in a later state, before it closed: not again.
  h.channels.at(-1)!(state({ control: "user", dialog, loading: true }));
  expect(form.hidden).toBe(true);
  h.channels.at(-1)!(state({ control: "user", dialog: { kind: "beforeunload", message: "", default: "" } }));
  expect(form.hidden).toBe(false);
  expect(document.getElementById("browserDialogText")!.textContent).toBe("Leave this page? Changes you made may not be saved.");
  expect(document.getElementById("browserDialogOk")!.textContent).toBe("Leave");
  h.channels.at(-1)!(state({ control: "user", dialog: { kind: "alert", message: "", default: "" } }));
  expect(document.getElementById("browserDialogText")!.textContent).toBe("shop.test says");
  expect(document.getElementById("browserDialogCancel")!.hidden).toBe(true);
});

it("ignores a second New tab while one is made, and sends the address to the tab being made", async () => {
  let made: (id: string) => void = () => {};
  h.answer.set("browser_tab", () => new Promise((r) => (made = r)));
  h.channels.at(-1)!(state());
  const first = h.pane.openTab();
  expect(first).not.toBeNull();
  expect(h.pane.openTab()).toBeNull();
  const navigated = h.pane.navigate("  shop.test/next ");
  await settle();
  expect(h.calls.filter((c) => c.cmd === "browser_tab").length).toBe(1);
  expect(h.calls.some((c) => c.cmd === "browser_navigate")).toBe(false);
  made("t2");
  await navigated;
  expect(h.calls.at(-1)).toMatchObject({ cmd: "browser_navigate", args: { sessionId: S1, tabId: "t2", input: "shop.test/next" } });
});

it("shows a command's failure in the message line of the chat it was for", async () => {
  h.answer.set("browser_history", async () => {
    throw "There is no earlier page in this tab";
  });
  h.channels.at(-1)!(state());
  h.pane.history("back");
  await settle();
  await settle();
  expect(document.getElementById("browserMessage")!.textContent).toBe("There is no earlier page in this tab");
});
