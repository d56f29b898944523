// Timings the benchmarks under bench/ take in the real webview. They draw
// into elements of their own only and read nothing of the user's. Each measured
// piece of work is its own call, so that the benchmark can read the web
// process's processor time around it.
import { type ChatState, newChatState } from "./state/chat_state";
import { drawHistory } from "./chat/history";
import { layOutEnd } from "./chat/keep_position";
import { allShown } from "./chat/reveal";
import type { StreamRecord } from "./chat/consumer";
import { repairPartial } from "./chat/repair";
import { StreamingRenderer, drawFinal, splitBlocks } from "./chat/stream_render";
import { escapeHtml } from "./lib/html";
import { parseOnly, renderMarkdownMany, sanitize } from "./lib/markdown";
import { readPane, renderDocument, type DocMode, type DocPane } from "./ui/docx_render";
import { bindUpdateBanner, pageUpdateEnv, UpdateMachine } from "./app/updates";
import { channel, invoke } from "./app/core";
import { BrowserPane, decodeJpeg } from "./browser/pane";
import { paneMarkup } from "./ui/browser_markup";

// Pictures per second between the first and the last of `times` (ms).
function perSecond(times: number[]): number {
  return times.length > 1 ? ((times.length - 1) * 1000) / (times[times.length - 1] - times[0]) : 0;
}

// A Word document's view of `n` paragraphs, `changes` of them holding an
// insertion and a deletion each, as the Word engine sends it.
function wordPane(n: number, changes: number): DocPane {
  const every = changes ? Math.max(1, Math.floor(n / changes)) : n + 1;
  const blocks = [];
  const list = [];
  for (let i = 0; i < n; i++) {
    const text = `Paragraph ${i} of the agreement between the parties, with its terms and the dates they run to.`;
    const changed = i % every === 0 && list.length / 2 < changes;
    const segments = changed
      ? [{ text, state: "same" }, { text: " within 30 days", state: "inserted", change: `i${i}` }, { text: " at once", state: "deleted", change: `d${i}` }]
      : [{ text, state: "same" }];
    if (changed)
      list.push(
        { id: `i${i}`, kind: "inserted", author: "Ann", date: "2026-03-15T10:00:00Z", paragraph: `p${i}`, text: " within 30 days", undecidable: null },
        { id: `d${i}`, kind: "deleted", author: "Bo", date: null, paragraph: `p${i}`, text: " at once", undecidable: null },
      );
    blocks.push({ type: "paragraph", id: `p${i}`, role: i % 50 === 0 ? "heading" : "body", level: 2, segments });
  }
  return readPane({ blocks, changes: list, authors: ["Ann", "Bo"] });
}

function records(n: number): StreamRecord[] {
  const out: StreamRecord[] = [];
  for (let i = 1; i <= n; i++) {
    const text = `Message ${i}: the **quarterly** figures for the Smith matter, with a [link](https://example.com/${i}) and \`code\`.`;
    out.push({
      seq: i,
      ts: new Date(Date.UTC(2026, 0, 1, 0, 0, i)).toISOString(),
      event: i % 2 ? { type: "user_message", text } : { type: "assistant_text", text },
    });
  }
  return out;
}

function reply(chars: number): string {
  let text = "";
  for (let i = 0; text.length < chars; i++)
    text += i % 7 === 6 ? `\n\n## Part ${i}\n\n` : `Sentence ${i} of the reply, with **bold** and a list:\n\n- one\n- two\n\n`;
  return text;
}

function time(fn: () => void): number {
  const t = performance.now();
  fn();
  return performance.now() - t;
}

// A detached host for one measurement, removed afterwards.
function withHost<T>(fn: (host: HTMLElement) => T): T {
  const host = document.createElement("div");
  document.body.appendChild(host);
  try {
    return fn(host);
  } finally {
    host.remove();
  }
}

// A host shaped as the chat view is (a scrolling column over the window),
// removed afterwards.
async function inView<T>(fn: (view: HTMLElement) => Promise<T>): Promise<T> {
  const view = document.createElement("section");
  view.className = "messages";
  view.style.cssText = "position: fixed; inset: 0; z-index: 100; background: var(--paper);";
  document.body.appendChild(view);
  try {
    await nextFrame();
    return await fn(view);
  } finally {
    view.remove();
  }
}

// A drawing measured as a reader sees it: at the end of the view, through
// the first frame drawn after it; in ms.
function withView(draw: (view: HTMLElement) => void): Promise<number> {
  return inView(async (view) => {
    const t = performance.now();
    draw(view);
    view.scrollTop = view.scrollHeight;
    await nextFrame();
    return performance.now() - t;
  });
}

// A chat of the given records drawn into a view as on opening it at its
// end: the items that fill the view laid out at once.
function drawChatAtEnd(view: HTMLElement, recs: StreamRecord[]): ChatState {
  const chat = newChatState("00000000-0000-4000-8000-000000000000");
  view.appendChild(chat.container);
  drawHistory(chat, recs);
  layOutEnd(chat.container, view.clientHeight);
  return chat;
}

function paragraphsOf(recs: StreamRecord[]): string {
  return recs.map((r) => `<p>${escapeHtml(String(r.event.text))}</p>`).join("");
}

// Resolves once the next frame has been drawn.
function nextFrame(): Promise<void> {
  return new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
}

// `n` download progress messages sent by the core on a channel: into an
// update's state and a banner drawn from it, or with `baseline` into a
// handler that does nothing; in ms until the download's answer.
async function updateProgress(n: number, baseline: boolean): Promise<number> {
  const bridge = window.__QM__!;
  const flood = (onEvent: unknown) => bridge.invoke("test:channel|flood", { count: n, progress: true, onEvent });
  if (baseline) {
    const t = performance.now();
    await flood(new bridge.Channel(() => {}));
    return performance.now() - t;
  }
  const m = new UpdateMachine({
    ...pageUpdateEnv,
    invoke: async <T,>(cmd: string, args?: Record<string, unknown>) =>
      (cmd === "plugin:updater|check" ? { rid: 1, version: "9.9.9", body: "" } : cmd === "update_download" ? (await flood(args!.onEvent), 2) : null) as T,
    autoUpdate: async () => true,
  });
  // The banner sits in a sidebar's foot just below the window: what is timed
  // is the page's handling of the messages and the banner's updates, not the
  // painting of pixels. Fixed, so that it does not lengthen the page and make
  // the whole of it scroll, which the app's banner never does.
  const host = document.createElement("div");
  host.style.cssText = "position: fixed; left: 0; top: 100%; width: 280px;";
  document.body.appendChild(host);
  try {
    host.innerHTML = '<div class="sidebar"><div id="benchBanner" hidden></div><button type="button" id="benchCheck"></button></div>';
    bindUpdateBanner(m, host.querySelector<HTMLElement>("#benchBanner"), host.querySelector<HTMLButtonElement>("#benchCheck"));
    const t = performance.now();
    await m.check(true);
    const spent = performance.now() - t;
    if (m.state.kind !== "ready") throw new Error("the download did not end ready");
    return spent;
  } finally {
    host.remove();
    // Its removal is laid out now, not during the next measurement.
    await nextFrame();
  }
}

const hooks = Object.freeze({
  updateProgress,
  // A chat of n events drawn as on opening it, at its end, in ms.
  historyDraw(n: number): Promise<number> {
    const recs = records(n);
    return withView((view) => void drawChatAtEnd(view, recs));
  },
  // The same chat's texts inserted as escaped paragraphs, in ms.
  historyBaseline(n: number): Promise<number> {
    const recs = records(n);
    return withView((view) => {
      view.innerHTML = paragraphsOf(recs);
    });
  },
  // `k` changes of the view's width (as when the side panel opens and
  // closes) under a chat of n events drawn at its end, or under its texts as
  // escaped paragraphs; each laid out with the view kept at the end, in ms.
  historyResize(n: number, k: number, paragraphs: boolean): Promise<number> {
    const recs = records(n);
    return inView(async (view) => {
      if (paragraphs) view.innerHTML = paragraphsOf(recs);
      else await allShown(drawChatAtEnd(view, recs).container);
      view.scrollTop = view.scrollHeight;
      for (let f = 0; f < 3; f++) await nextFrame();
      return time(() => {
        for (let i = 0; i < k; i++) {
          view.style.width = i % 2 ? "" : "620px";
          view.scrollTop = view.scrollHeight;
        }
      });
    });
  },
  // `k` updates of a reply streaming at the end of a chat of n events drawn
  // as on opening it, each laid out with the view kept at the end, in ms.
  historyUpdates(n: number, k: number): Promise<number> {
    const recs = records(n);
    const text = reply(2000);
    return inView(async (view) => {
      const chat = drawChatAtEnd(view, recs);
      await allShown(chat.container);
      const live = document.createElement("div");
      live.className = "message assistant-message enter";
      chat.container.appendChild(live);
      const r = new StreamingRenderer(live);
      r.drawPartial(text);
      view.scrollTop = view.scrollHeight;
      await nextFrame();
      const spent = time(() => {
        for (let i = 0; i < k; i++) {
          r.drawPartial(`${text} and a few more words${i % 2 ? "" : " still"}`);
          view.scrollTop = view.scrollHeight;
        }
      });
      r.finishNow();
      return spent;
    });
  },
  // Where a history drawing's time goes: the assistant texts rendered in one
  // pass, parsed alone, their markup cleaned alone; the drawing into the
  // view (build) and its styling and layout through the first frame
  // (layout), as historyDraw makes them; then the frames until the items
  // held back are all shown (reveal, chat/reveal.ts); in ms.
  async historyParts(n: number): Promise<{ markdown: number; parse: number; clean: number; build: number; layout: number; reveal: number }> {
    const recs = records(n);
    const texts = recs.filter((r) => r.event.type === "assistant_text").map((r) => String(r.event.text));
    const markdown = time(() => void renderMarkdownMany(texts));
    let parsed = "";
    const parse = time(() => void (parsed = texts.map((t) => parseOnly(t)).join("")));
    const clean = time(() => void sanitize(parsed));
    const drawn = await inView(async (view) => {
      const chat = newChatState("00000000-0000-4000-8000-000000000000");
      view.appendChild(chat.container);
      const build = time(() => drawHistory(chat, recs));
      let t = performance.now();
      layOutEnd(chat.container, view.clientHeight);
      view.scrollTop = view.scrollHeight;
      await nextFrame();
      const layout = performance.now() - t;
      t = performance.now();
      await allShown(chat.container);
      await nextFrame();
      return { build, layout, reveal: performance.now() - t };
    });
    return { markdown, parse, clean, ...drawn };
  },
  // `k` streaming updates of a reply of `chars` characters, each a real
  // change of its end and laid out, in ms.
  streamUpdates(chars: number, k: number): number {
    const text = reply(chars);
    return withHost((host) => {
      const el = document.createElement("div");
      host.appendChild(el);
      const r = new StreamingRenderer(el);
      r.drawPartial(text);
      void el.offsetHeight;
      const spent = time(() => {
        for (let i = 0; i < k; i++) {
          r.drawPartial(`${text} and a few more words${i % 2 ? "" : " still"}`);
          void el.offsetHeight;
        }
      });
      r.finishNow();
      return spent;
    });
  },
  // `k` renders of the whole message with marked and DOMPurify (laid out), in ms.
  streamFulls(chars: number, k: number): number {
    const text = reply(chars);
    return withHost((host) => {
      const el = document.createElement("div");
      host.appendChild(el);
      return time(() => {
        for (let i = 0; i < k; i++) {
          drawFinal(el, `${text} and a few more words${i % 2 ? "" : " still"}`);
          void el.offsetHeight;
        }
      });
    });
  },
  // The Word review's drawing of a long document in one view, through the
  // first frame after it; in ms.
  reviewDraw(n: number, changes: number, mode: DocMode): Promise<number> {
    const pane = wordPane(n, changes);
    return withView((view) => view.replaceChildren(renderDocument(pane, mode)));
  },
  // The same document drawn in markup, then switched to final: the switch, in ms.
  reviewSwitch(n: number, changes: number): Promise<number> {
    const pane = wordPane(n, changes);
    return inView(async (view) => {
      view.replaceChildren(renderDocument(pane, "markup"));
      await nextFrame();
      const t = performance.now();
      view.replaceChildren(renderDocument(pane, "final"));
      await nextFrame();
      return performance.now() - t;
    });
  },
  // Its paragraphs as escaped plain paragraphs, the floor to compare with; in ms.
  reviewBaseline(n: number): Promise<number> {
    const pane = wordPane(n, 0);
    return withView((view) => {
      view.innerHTML = pane.blocks.map((b) => (b.type === "paragraph" ? `<p>${escapeHtml(b.segments.map((s) => s.text).join(""))}</p>` : "")).join("");
    });
  },
  // A picture of a page at the pane's size, as base64 JPEG: a page of text
  // on white, or with `busy` a page of coloured tiles under its text.
  async paneFrame(width: number, height: number, busy: boolean): Promise<string> {
    const c = document.createElement("canvas");
    c.width = width;
    c.height = height;
    const g = c.getContext("2d")!;
    g.fillStyle = "#fff";
    g.fillRect(0, 0, width, height);
    for (let y = 0; busy && y < height; y += 20)
      for (let x = 0; x < width; x += 20) {
        g.fillStyle = `hsl(${(x * 7 + y * 13) % 360} 60% ${30 + ((x ^ y) % 40)}%)`;
        g.fillRect(x, y, 20, 20);
      }
    g.fillStyle = "#000";
    g.font = "16px sans-serif";
    for (let y = 20; y < height; y += 24) g.fillText("Quenmoor's browser pane draws the page it is shown, one frame at a time.", 10, y);
    const blob = await new Promise<Blob>((r) => c.toBlob((b) => r(b!), "image/jpeg", 0.8));
    const bytes = new Uint8Array(await blob.arrayBuffer());
    let text = "";
    for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
    return btoa(text);
  },
  // The frames straight into a channel that only notes when each arrives;
  // per second.
  async rawFrameRate(bytes: string, count: number, fps: number): Promise<number> {
    const times: number[] = [];
    const ch = channel<unknown>(() => times.push(performance.now()));
    await invoke("test:channel|frames", { onEvent: ch, bytes, count, fps });
    return perSecond(times);
  },
  // The same frames into a browser pane of its own, decoded and drawn; per second.
  async paneFrameRate(bytes: string, count: number, fps: number): Promise<number> {
    const host = document.createElement("div");
    host.style.cssText = "position:fixed;left:0;top:0;width:1280px;height:800px;";
    host.innerHTML = paneMarkup();
    document.body.appendChild(host);
    const times: number[] = [];
    const pane = new BrowserPane(
      {
        invoke: (async (command: string, args: Record<string, unknown> = {}) =>
          command === "browser_view" ? invoke("test:channel|frames", { onEvent: args.onUpdate, bytes, count, fps }) : null) as typeof invoke,
        channel: (onmessage) => channel(onmessage) as object,
        decode: async (jpeg) => {
          const picture = await decodeJpeg(jpeg);
          times.push(performance.now());
          return picture;
        },
        nextFrame: (run) => requestAnimationFrame(run),
        log: () => {},
        reveal: () => {},
        conceal: () => {},
        tabsChanged: () => {},
      },
      () => host.querySelector(".browser-pane"),
    );
    await pane.subscribe();
    await new Promise((r) => setTimeout(r, 200));
    host.remove();
    return perSecond(times);
  },
  // Where an update's time goes: repairing and splitting the text, in ms.
  streamParts(chars: number): { prepare: number } {
    const text = `${reply(chars)} and a few more words`;
    return { prepare: time(() => void splitBlocks(repairPartial(text))) };
  },
});


export function installBenchHooks(): void {
  Object.defineProperty(window, "__QM_BENCH__", { value: hooks });
}
