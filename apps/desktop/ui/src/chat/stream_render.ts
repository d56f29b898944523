// Draws an assistant reply while it streams: the text is revealed at a
// readable pace, only the blocks that changed are parsed again, the end of
// the partial text is repaired so no half-typed marker shows, and the final
// drawing is exactly the one-shot rendering of the whole text.
import { renderMarkdown } from "../lib/markdown";
import { insideOpenFence, repairPartial } from "./repair";

export interface Clock {
  now(): number;
  frame(cb: (t: number) => void): number;
  cancel(id: number): void;
}

export const realClock: Clock = {
  now: () => performance.now(),
  frame: (cb) => requestAnimationFrame(cb),
  cancel: (id) => cancelAnimationFrame(id),
};

const FENCE = /^ {0,3}(`{3,}|~{3,})/;
const REFERENCE_DEFINITION = /^ {0,3}\[[^\]\n]+\]:/m;
const ENTRY_MS = 240;

// Non-blank blocks of a text, split at blank lines outside code fences.
export function splitBlocks(text: string): string[] {
  const out: string[] = [];
  let current: string[] = [];
  let fence: string | null = null;
  for (const line of text.split("\n")) {
    const m = FENCE.exec(line);
    if (fence === null && m) fence = m[1];
    else if (fence !== null && m && m[1][0] === fence[0] && m[1].length >= fence.length && line.trim() === m[1])
      fence = null;
    if (fence === null && line.trim() === "" && !m) {
      if (current.length) out.push(current.join("\n"));
      current = [];
    } else current.push(line);
  }
  if (current.length) out.push(current.join("\n"));
  return out;
}

// The finished look of a message: Markdown plus a copy button per code block.
export function drawFinal(el: HTMLElement, text: string): void {
  el.innerHTML = renderMarkdown(text);
  decorateCode(el);
}

export function decorateCode(el: HTMLElement): void {
  for (const pre of Array.from(el.querySelectorAll("pre"))) {
    if (pre.parentElement?.classList.contains("code-block")) continue;
    const wrap = document.createElement("div");
    wrap.className = "code-block";
    pre.replaceWith(wrap);
    wrap.appendChild(pre);
    const button = document.createElement("button");
    button.type = "button";
    button.className = "copy-code";
    button.textContent = "Copy";
    button.setAttribute("aria-label", "Copy");
    wrap.appendChild(button);
  }
}

interface DrawnBlock {
  source: string;
  el: HTMLElement;
  born: number;
}

export class StreamingRenderer {
  private target = "";
  private revealed = 0;
  private carry = 0;
  private flushRate = 0;
  private flushStarted: number | null = null;
  private lastFrame: number | null = null;
  private lastDraw = -Infinity;
  private lastDrawMs = 0;
  private drawn = "";
  private blocks: DrawnBlock[] = [];
  private pending: number | null = null;
  private finished = false;
  private onDone: (() => void)[] = [];
  // How many block parses the drawings took; read by tests and benchmarks.
  parses = 0;

  constructor(
    readonly el: HTMLElement,
    private readonly clock: Clock = realClock,
  ) {
    el.classList.add("streaming");
  }

  get text(): string {
    return this.target;
  }

  get done(): boolean {
    return this.finished;
  }

  // The whole text so far.
  update(text: string): void {
    if (this.finished) return;
    this.target = text;
    if (this.revealed > text.length) this.revealed = text.length;
    this.schedule();
  }

  // The text is complete; resolves once it is drawn in full.
  flush(): Promise<void> {
    if (this.finished) return Promise.resolve();
    const done = new Promise<void>((resolve) => this.onDone.push(resolve));
    const backlog = this.target.length - this.revealed;
    if (backlog <= 0) this.finish();
    else {
      this.flushRate = Math.max(this.flushRate, backlog / 200);
      if (this.flushStarted === null) this.flushStarted = this.clock.now();
      this.schedule();
    }
    return done;
  }

  // Ends at once with the final drawing (a chat switched away, a turn cut).
  finishNow(): void {
    if (!this.finished) this.finish();
  }

  private schedule(): void {
    if (this.pending !== null || this.finished) return;
    this.pending = this.clock.frame(() => {
      this.pending = null;
      this.step();
    });
  }

  private step(): void {
    if (this.finished) return;
    const now = this.clock.now();
    const dt = this.lastFrame === null ? 16 : Math.min(100, Math.max(0, now - this.lastFrame));
    this.lastFrame = now;
    const backlog = this.target.length - this.revealed;
    if (backlog > 0) {
      const rate = Math.max(0.09, backlog / 220, this.flushRate);
      this.carry += rate * dt;
      const n = Math.floor(this.carry);
      this.carry -= n;
      let next = Math.min(this.target.length, this.revealed + n);
      // Never between the two halves of a surrogate pair.
      if (next > 0 && next < this.target.length && /[\ud800-\udbff]/.test(this.target[next - 1])) next++;
      this.revealed = next;
    }
    if (this.flushStarted !== null) {
      if (this.revealed >= this.target.length || now - this.flushStarted >= 400) {
        this.finish();
        return;
      }
    }
    const shown = this.target.slice(0, this.revealed);
    if (shown !== this.drawn && now - this.lastDraw >= Math.min(2 * this.lastDrawMs, 100)) {
      const started = this.clock.now();
      this.drawPartial(shown, now);
      this.lastDrawMs = this.clock.now() - started;
      this.lastDraw = now;
      this.drawn = shown;
    }
    if (this.revealed < this.target.length || shown !== this.drawn) this.schedule();
  }

  // Draws a revealed prefix; exposed for the tests of every prefix.
  drawPartial(shown: string, now = this.clock.now()): void {
    const repaired = repairPartial(shown);
    // A reference definition can change any block, so the text is then drawn
    // as one block.
    const sources = REFERENCE_DEFINITION.test(repaired) ? [repaired] : splitBlocks(repaired);
    for (let i = 0; i < sources.length; i++) {
      const old = this.blocks[i];
      if (old && old.source === sources[i]) continue;
      const el = old?.el ?? document.createElement("div");
      if (!old) {
        el.className = "md-block";
        this.el.appendChild(el);
      }
      el.innerHTML = renderMarkdown(sources[i]);
      this.parses++;
      const born = old?.born ?? now;
      const age = now - born;
      if (age < ENTRY_MS) {
        el.classList.add("md-enter");
        el.style.animationDelay = `-${Math.round(age)}ms`;
      } else {
        el.classList.remove("md-enter");
        el.style.animationDelay = "";
      }
      this.blocks[i] = { source: sources[i], el, born };
      // A code block gets its copy button only once its fence closes.
      if (!insideOpenFence(sources[i])) decorateCode(el);
      fixTableWidths(el);
    }
    for (const gone of this.blocks.splice(sources.length)) gone.el.remove();
    this.placeCaret();
  }

  private placeCaret(): void {
    this.el.querySelector(".caret")?.remove();
    const last = this.blocks[this.blocks.length - 1];
    if (!last) return;
    const caret = document.createElement("span");
    caret.className = "caret";
    caret.setAttribute("aria-hidden", "true");
    let host: Element = last.el;
    while (host.lastElementChild && !host.lastElementChild.matches("button, br, input, hr")) host = host.lastElementChild;
    if (host.tagName === "CODE" && host.parentElement?.tagName === "PRE") {
      const tail = host.lastChild;
      if (tail && tail.nodeType === Node.TEXT_NODE && tail.textContent!.endsWith("\n")) {
        const t = tail as Text;
        const after = t.splitText(t.length - 1);
        host.insertBefore(caret, after);
        return;
      }
    }
    host.appendChild(caret);
  }

  private finish(): void {
    this.finished = true;
    if (this.pending !== null) this.clock.cancel(this.pending);
    this.pending = null;
    this.revealed = this.target.length;
    this.blocks = [];
    this.drawn = this.target;
    drawFinal(this.el, this.target);
    this.el.classList.remove("streaming");
    for (const resolve of this.onDone.splice(0)) resolve();
  }
}

// A table keeps the column widths of its first row, so rows arriving later
// never make it jump. Right-aligned columns keep theirs; the others share
// what is left.
function fixTableWidths(el: HTMLElement): void {
  for (const table of Array.from(el.querySelectorAll("table"))) {
    if (table.dataset.fixed) continue;
    const row = table.querySelector("tr");
    if (!row || !table.querySelector("tbody tr")) continue;
    const cells = Array.from(row.children) as HTMLElement[];
    const widths = cells.map((c) => c.offsetWidth);
    if (widths.every((w) => w === 0)) continue;
    const colgroup = document.createElement("colgroup");
    cells.forEach((cell, i) => {
      const col = document.createElement("col");
      if (cell.getAttribute("align") === "right" || cell.style.textAlign === "right") col.style.width = `${widths[i]}px`;
      colgroup.appendChild(col);
    });
    table.prepend(colgroup);
    table.style.tableLayout = "fixed";
    table.dataset.fixed = "1";
  }
}
