import { describe, expect, it } from "vitest";
import { parseDrafts, serialiseDrafts, type Draft } from "./drafts";
import { StateStore, readListMigrating } from "./kv";

// A fake core whose state_set calls stay in flight until released.
function fakeCore() {
  const table = new Map<string, string>();
  const sets: { key: string; value: string }[] = [];
  const held: (() => void)[] = [];
  let hold = false;
  let fail = false;
  const invoke = async <T,>(cmd: string, args: Record<string, unknown> = {}): Promise<T> => {
    if (cmd === "state_get") return (table.get(args.key as string) ?? null) as T;
    if (cmd === "state_set") {
      if (hold) await new Promise<void>((r) => held.push(r));
      if (fail) throw new Error("disk full");
      sets.push({ key: args.key as string, value: args.value as string });
      table.set(args.key as string, args.value as string);
      return null as T;
    }
    throw new Error(`unexpected ${cmd}`);
  };
  return {
    table, sets, invoke,
    hold: (v: boolean) => (hold = v),
    fail: (v: boolean) => (fail = v),
    release: () => held.splice(0).forEach((r) => r()),
  };
}

const tick = () => new Promise((r) => setTimeout(r, 0));

describe("per-key write queue", () => {
  it("behind an in-flight write of the drafts, any number of edits store the latest drafts once", async () => {
    const core = fakeCore();
    const state = new StateStore(core.invoke);
    const drafts = new Map<string, Draft>();
    const compute = () => serialiseDrafts(drafts);
    core.hold(true);
    drafts.set("a", { projectId: "p", text: "first", queued: [], attachments: [] });
    const first = state.writeCoalesced("tolvane.drafts", compute);
    await tick();
    const later: Promise<void>[] = [];
    for (const text of ["s", "se", "sec", "second"]) {
      drafts.set("a", { projectId: "p", text, queued: [], attachments: [] });
      later.push(state.writeCoalesced("tolvane.drafts", compute));
    }
    core.hold(false);
    core.release();
    await Promise.all([first, ...later]);
    expect(core.sets.map((s) => JSON.parse(s.value).a.text)).toEqual(["first", "second"]);
  });

  it("keys are independent and a read waits for the writes before it", async () => {
    const core = fakeCore();
    const state = new StateStore(core.invoke);
    core.hold(true);
    const w = state.write("k1", () => "v1");
    let other: string | null = "unset";
    await state.read("k2").then((v) => (other = v));
    expect(other).toBeNull();
    const r = state.read("k1");
    core.hold(false);
    core.release();
    await w;
    expect(await r).toBe("v1");
  });

  it("a refused write calls restore with the stored value and later writes still run", async () => {
    const core = fakeCore();
    const errors: unknown[] = [];
    const state = new StateStore(core.invoke, (e) => errors.push(e));
    await state.write("settings.appearance", () => "dark");
    core.fail(true);
    let restored: unknown = "none";
    await expect(state.write("settings.appearance", () => "light", (v) => (restored = v))).rejects.toThrow();
    expect(restored).toBe("dark");
    expect(errors.length).toBe(1);
    core.fail(false);
    await state.write("settings.appearance", () => "system");
    expect(core.table.get("settings.appearance")).toBe("system");
  });

  it("moves lists left in local storage into an empty store", async () => {
    const core = fakeCore();
    const state = new StateStore(core.invoke);
    localStorage.setItem("tolvane.archived-chat-ids", JSON.stringify(["c1", 2, "c2"]));
    expect(await readListMigrating(state, "tolvane.archived-chat-ids", localStorage)).toEqual(["c1", "c2"]);
    expect(core.table.get("tolvane.archived-chat-ids")).toBe('["c1","c2"]');
    expect(localStorage.getItem("tolvane.archived-chat-ids")).toBeNull();
  });
});

describe("drafts", () => {
  it("reads back what is written and drops malformed parts", () => {
    const text = JSON.stringify({
      a: { projectId: "p", text: "hi", queued: ["q", 3], attachments: [{ path: "x", sha256: "s", bytes: 1, copied: false }, { path: 1 }] },
      b: { text: "no project" },
      c: { projectId: "p", text: 5, queued: [], attachments: [] },
      d: "junk",
    });
    const drafts = parseDrafts(text);
    expect([...drafts!.keys()]).toEqual(["a"]);
    expect(drafts!.get("a")!.queued).toEqual(["q"]);
    expect(drafts!.get("a")!.attachments.length).toBe(1);
    expect(parseDrafts(serialiseDrafts(drafts!))).toEqual(drafts);
    expect(parseDrafts("")?.size).toBe(0);
    expect(parseDrafts(null)?.size).toBe(0);
    for (const bad of ["[", "[]", "null", "1", '"x"', "{".padEnd(8 * 1024 * 1024 + 1, " ")]) expect(parseDrafts(bad)).toBeNull();
  });

  it("an emptied draft leaves the stored set", () => {
    const drafts = new Map<string, Draft>([["a", { projectId: "p", text: "  ", queued: [], attachments: [] }]]);
    expect(serialiseDrafts(drafts)).toBe("{}");
  });
});

describe("waiting for the queued writes", () => {
  it("settles once every key's writes have ended, failed ones included", async () => {
    const core = fakeCore();
    const state = new StateStore(core.invoke);
    core.hold(true);
    void state.write("a", () => "1").catch(() => {});
    void state.write("b", () => "2").catch(() => {});
    void state.write("a", () => "3").catch(() => {});
    let settled = false;
    void state.settled().then(() => (settled = true));
    await tick();
    expect(settled).toBe(false);
    core.fail(true);
    core.release();
    await tick();
    expect(settled).toBe(false);
    core.release();
    for (let i = 0; i < 4; i++) await tick();
    expect(settled).toBe(true);
  });
});
