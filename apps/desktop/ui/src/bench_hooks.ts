// Timings the benchmarks under bench/ take in the real webview. They draw
// into detached elements only and read nothing of the user's.
import { newChatState } from "./chat/chat_state";
import { drawHistory } from "./chat/chat_view";
import type { StreamRecord } from "./chat/consumer";
import { StreamingRenderer, drawFinal } from "./chat/stream_render";
import { escapeHtml } from "./lib/html";
import { renderMarkdownMany } from "./lib/markdown";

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

function time(fn: () => void): number {
  const t = performance.now();
  fn();
  return performance.now() - t;
}

const hooks = Object.freeze({
  // A chat of n events drawn as on opening it, against its texts inserted as
  // escaped paragraphs. Answers both times in ms.
  history(n: number): { drawn: number; baseline: number; markdown: number } {
    const recs = records(n);
    const host = document.createElement("div");
    document.body.appendChild(host);
    const chat = newChatState("00000000-0000-4000-8000-000000000000");
    host.appendChild(chat.container);
    const drawn = time(() => {
      drawHistory(chat, recs);
      void chat.container.offsetHeight;
    });
    const base = document.createElement("div");
    host.appendChild(base);
    const baseline = time(() => {
      base.innerHTML = recs.map((r) => `<p>${escapeHtml(String(r.event.text))}</p>`).join("");
      void base.offsetHeight;
    });
    const texts = recs.filter((r) => r.event.type === "assistant_text").map((r) => String(r.event.text));
    const markdown = time(() => void renderMarkdownMany(texts));
    host.remove();
    return { drawn, baseline, markdown };
  },
  // One streaming update of a reply of `chars` characters, against drawing the
  // whole message again with marked and DOMPurify.
  streamUpdate(chars: number): { update: number; full: number } {
    let text = "";
    for (let i = 0; text.length < chars; i++)
      text += i % 7 === 6 ? `\n\n## Part ${i}\n\n` : `Sentence ${i} of the reply, with **bold** and a list:\n\n- one\n- two\n\n`;
    const host = document.createElement("div");
    document.body.appendChild(host);
    const el = document.createElement("div");
    host.appendChild(el);
    const r = new StreamingRenderer(el);
    r.drawPartial(text);
    const next = text + " and a few more words";
    const update = time(() => {
      r.drawPartial(next);
      void el.offsetHeight;
    });
    const other = document.createElement("div");
    host.appendChild(other);
    const full = time(() => {
      drawFinal(other, next);
      void other.offsetHeight;
    });
    r.finishNow();
    host.remove();
    return { update, full };
  },
});

export function installBenchHooks(): void {
  Object.defineProperty(window, "__QM_BENCH__", { value: hooks });
}
