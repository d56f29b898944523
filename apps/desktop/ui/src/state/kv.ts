// The page's own state in the store's key-value table, one serialised queue
// per key: a write computes its value when it runs, so it stores the newest
// state, and a coalesced write queued behind an in-flight one absorbs every
// further request.

export type Invoke = <T = unknown>(command: string, args?: Record<string, unknown>) => Promise<T>;

interface KeyQueue {
  tail: Promise<void>;
  stored: string | null | undefined;
  // A coalesced write that is queued and has not started yet.
  queuedCoalesced: Promise<void> | null;
}

export class StateStore {
  private keys = new Map<string, KeyQueue>();

  constructor(
    private readonly invoke: Invoke,
    private readonly onError: (e: unknown) => void = () => {},
  ) {}

  private queue(key: string): KeyQueue {
    let q = this.keys.get(key);
    if (!q) {
      q = { tail: Promise.resolve(), stored: undefined, queuedCoalesced: null };
      this.keys.set(key, q);
    }
    return q;
  }

  // The last text read or written for the key, if any.
  stored(key: string): string | null | undefined {
    return this.keys.get(key)?.stored;
  }

  private run<T>(key: string, op: () => Promise<T>): Promise<T> {
    const q = this.queue(key);
    const result = q.tail.then(op);
    q.tail = result.then(
      () => undefined,
      () => undefined,
    );
    return result;
  }

  // Settles once every write queued so far, on any key, has ended.
  async settled(): Promise<void> {
    let tails: Promise<void>[] = [];
    // A write that ends may queue another behind it; wait until none is new.
    while (true) {
      const now = [...this.keys.values()].map((q) => q.tail);
      if (now.length === tails.length && now.every((t, i) => t === tails[i])) return;
      tails = now;
      await Promise.all(now);
    }
  }

  read(key: string): Promise<string | null> {
    return this.run(key, async () => {
      const value = await this.invoke<string | null>("state_get", { key });
      const text = typeof value === "string" ? value : null;
      this.queue(key).stored = text;
      return text;
    });
  }

  // Stores compute() as it is when the write runs; restore() puts the control
  // back when the store refuses it.
  write(key: string, compute: () => string, restore?: (stored: string | null | undefined) => void): Promise<void> {
    return this.run(key, () => this.perform(key, compute, restore));
  }

  // Like write, but while one is queued and not started, more requests add
  // nothing: the queued one picks up the latest state.
  writeCoalesced(key: string, compute: () => string): Promise<void> {
    const q = this.queue(key);
    if (q.queuedCoalesced) return q.queuedCoalesced;
    const p = this.run(key, () => {
      q.queuedCoalesced = null;
      return this.perform(key, compute);
    });
    q.queuedCoalesced = p;
    return p;
  }

  private async perform(key: string, compute: () => string, restore?: (stored: string | null | undefined) => void) {
    const value = compute();
    try {
      await this.invoke("state_set", { key, value });
      this.queue(key).stored = value;
    } catch (e) {
      restore?.(this.queue(key).stored);
      this.onError(e);
      throw e;
    }
  }
}

// A stored JSON array of texts; anything else reads as empty, and non-text
// elements are left out.
export function parseTextList(text: string | null | undefined): string[] {
  if (!text) return [];
  try {
    const v: unknown = JSON.parse(text);
    return Array.isArray(v) ? v.filter((x): x is string => typeof x === "string") : [];
  } catch {
    return [];
  }
}

// The lists kept in the page's local storage by earlier versions move into
// the store the first time the store has none.
export async function readListMigrating(state: StateStore, key: string, local: Storage | null): Promise<string[]> {
  const stored = await state.read(key);
  if (stored !== null) return parseTextList(stored);
  const old = local?.getItem(key) ?? null;
  if (old === null) return [];
  const list = parseTextList(old);
  await state.write(key, () => JSON.stringify(list));
  local?.removeItem(key);
  return list;
}
