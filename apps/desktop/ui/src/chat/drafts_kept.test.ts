// The stored drafts are never written over by a set that could not be read,
// and a set too large to read back is never written.
import { beforeEach, describe, expect, it } from "vitest";
import { app } from "../app/app";
import { setInvoke } from "../app/core";
import { MAX_DRAFTS_TEXT } from "../state/drafts";
import { StateStore } from "../state/kv";
import { newChat, restoreDrafts, saveDraft } from "./chat_view";
import { freshPage } from "./test_page";

let writes: string[];

beforeEach(() => {
  freshPage();
  writes = [];
  app.draftsLoaded = false;
  setInvoke(async <T,>(cmd: string, args: Record<string, unknown> = {}): Promise<T> => {
    if (cmd === "state_set") writes.push(String(args.value));
    return null as T;
  });
  app.state = new StateStore((c, a) => import("../app/core").then((m) => m.invoke(c, a)));
});

const settle = async () => {
  for (let i = 0; i < 10; i++) await new Promise((r) => setTimeout(r, 0));
};

describe("restoring the stored drafts", () => {
  it.each([
    ["not JSON", "{"],
    ["a list", "[]"],
    ["over the size a write allows", "{".padEnd(MAX_DRAFTS_TEXT + 1, " ")],
  ])("a set that is %s is a failed read and nothing is written over it", async (_, stored) => {
    expect(() => restoreDrafts(stored)).toThrow("Your stored drafts couldn't be read.");
    const chat = newChat("p1");
    chat.draft = "unsent";
    saveDraft(chat);
    await settle();
    expect(writes).toEqual([]);
  });

  it("a readable set is taken in and later drafts are written", async () => {
    restoreDrafts(JSON.stringify({ "new:p1": { projectId: "p1", text: "kept", queued: [], attachments: [] } }));
    expect(app.drafts.get("new:p1")?.text).toBe("kept");
    const chat = newChat("p1");
    chat.draft = "newer";
    saveDraft(chat);
    await settle();
    expect(JSON.parse(writes.at(-1)!)["new:p1"].text).toBe("newer");
  });
});

describe("writing a draft set", () => {
  it.each([
    ["at the cap", 0, true],
    ["one byte over the cap", 1, false],
  ])("%s", async (_, over, written) => {
    restoreDrafts(null);
    const chat = newChat("p1");
    const frame = JSON.stringify({ "new:p1": { projectId: "p1", text: "", queued: [], attachments: [] } }).length;
    chat.draft = "x".repeat(MAX_DRAFTS_TEXT - frame + over);
    saveDraft(chat);
    await settle();
    expect(writes.length).toBe(written ? 1 : 0);
    const toast = document.getElementById("errorToast");
    expect(!!toast && !toast.hidden && toast.textContent!.startsWith("Your unsent drafts are too large to keep.")).toBe(!written);
  });
});
