// The search inside messages: 220 ms after the last keystroke, for queries of
// two characters or more, at most 16 project searches at a time; a newer
// search drops the calls still waiting and every answer of an older one.

export interface SearchHit {
  session_id: string;
  snippet: string;
  ts: string;
}

export interface ProjectHits {
  projectId: string;
  hits: SearchHit[];
}

export interface MessageResults {
  query: string;
  found: ProjectHits[];
  failed: string[];
}

export type SearchCall = (projectId: string, query: string) => Promise<unknown>;

export const SEARCH_DELAY_MS = 220;
export const MAX_RUNNING = 16;
const MAX_HITS_READ = 200;

// A tool's output is found in its JSON form, and its snippet is a window of
// that text, cut anywhere: shown as the words a person reads, without the
// member names, quotes, brackets and escapes around them.
export function readableSnippet(kind: unknown, snippet: string): string {
  if (kind !== "tool output") return snippet;
  // The marks of a cut window stay where they are.
  const before = snippet.startsWith("…") ? "…" : "";
  const after = snippet.length > 1 && snippet.endsWith("…") ? "…" : "";
  const words = snippet
    .slice(before.length, snippet.length - after.length)
    .replace(/\\u([0-9a-fA-F]{4})/g, (_, hex: string) => String.fromCharCode(parseInt(hex, 16)))
    .replace(/\\[nrt]/g, " ")
    .replace(/\\(["\\/])/g, "$1")
    .replace(/"?[A-Za-z_][A-Za-z0-9_]*"\s*:/g, " ")
    .replace(/[{}\[\]"]+/g, " ")
    .replace(/\s*,\s*/g, ", ")
    .replace(/(^[\s,]+|[\s,]+$)/g, "")
    .replace(/(, )+/g, ", ")
    .replace(/\s+/g, " ");
  return before + words + after;
}

// The snippet as a row shows it: at most `most` characters that hold the
// first place a word of the query occurs (any case), a little of what comes
// before it kept, "…" where text was left out, and where the match lies.
export function snippetAround(snippet: string, query: string, most = 110): { before: string; match: string; after: string } {
  const chars = Array.from(snippet.replace(/\s+/g, " ").trim());
  const lower = chars.map((c) => c.toLowerCase());
  const words = query.trim().toLowerCase().split(/\s+/).filter(Boolean).map((w) => Array.from(w));
  let at = -1;
  let length = 0;
  for (const w of [query.trim().toLowerCase().replace(/\s+/g, " ")].map((q) => Array.from(q)).concat(words)) {
    if (!w.length) continue;
    for (let i = 0; i + w.length <= lower.length; i++) {
      if (w.every((c, k) => lower[i + k] === c) && (at < 0 || i < at)) {
        at = i;
        length = w.length;
        break;
      }
    }
    if (at >= 0) break;
  }
  if (at < 0) {
    const text = chars.length <= most ? chars.join("") : chars.slice(0, most - 1).join("").trimEnd() + "…";
    return { before: text, match: "", after: "" };
  }
  // A little room before the match, and the match early in the row: a row
  // shows three short lines at most.
  const start = Math.max(0, at - Math.floor(most / 4));
  const end = Math.min(chars.length, start + most);
  const lead = start > 0 ? "…" : "";
  const tail = end < chars.length ? "…" : "";
  return {
    before: lead + chars.slice(start + (lead ? 1 : 0), at).join(""),
    match: chars.slice(at, Math.min(at + length, end - (tail ? 1 : 0))).join(""),
    after: chars.slice(at + length, end - (tail ? 1 : 0)).join("") + tail,
  };
}

function readHits(v: unknown): SearchHit[] {
  if (!Array.isArray(v)) throw new Error("unreadable search answer");
  return v
    .slice(0, MAX_HITS_READ)
    .filter((h): h is SearchHit & { kind?: unknown } => !!h && typeof h === "object" && typeof h.session_id === "string" && typeof h.snippet === "string")
    .map((h) => ({ session_id: h.session_id, snippet: readableSnippet(h.kind, h.snippet), ts: typeof h.ts === "string" ? h.ts : "" }));
}

export class MessageSearch {
  private generation = 0;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private running = 0;
  private waiting: (() => void)[] = [];

  constructor(
    private readonly call: SearchCall,
    private readonly show: (results: MessageResults) => void,
  ) {}

  // Every keystroke: the trimmed query and the active projects to search.
  input(query: string, projectIds: string[]): void {
    this.generation++;
    this.waiting = [];
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    const q = query.trim();
    if (Array.from(q).length < 2) return;
    const gen = this.generation;
    this.timer = setTimeout(() => {
      this.timer = null;
      void this.run(gen, q, projectIds);
    }, SEARCH_DELAY_MS);
  }

  cancel(): void {
    this.input("", []);
  }

  private async run(gen: number, query: string, projectIds: string[]): Promise<void> {
    const found: ProjectHits[] = [];
    const failed: string[] = [];
    await Promise.all(
      projectIds.map((projectId) =>
        this.slot(gen, async () => {
          try {
            found.push({ projectId, hits: readHits(await this.call(projectId, query)) });
          } catch {
            failed.push(projectId);
          }
        }),
      ),
    );
    if (gen !== this.generation) return;
    const order = new Map(projectIds.map((id, i) => [id, i]));
    found.sort((a, b) => order.get(a.projectId)! - order.get(b.projectId)!);
    failed.sort((a, b) => order.get(a)! - order.get(b)!);
    this.show({ query, found, failed });
  }

  // Runs `work` once one of the 16 places is free, unless a newer search
  // started meanwhile.
  private slot(gen: number, work: () => Promise<void>): Promise<void> {
    return new Promise<void>((resolve) => {
      const start = () => {
        if (gen !== this.generation) return resolve();
        this.running++;
        void work().finally(() => {
          this.running--;
          this.waiting.shift()?.();
          resolve();
        });
      };
      if (this.running < MAX_RUNNING) start();
      else
        this.waiting.push(() => {
          start();
        });
    });
  }
}
