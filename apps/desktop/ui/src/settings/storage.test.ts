import { beforeEach, describe, expect, it } from "vitest";
import { app } from "../app/app";
import { setInvoke } from "../app/core";
import { readProject } from "../app/model";
import { freshPage } from "../chat/test_page";
import { closeDialog } from "../ui/dialog";
import { openSettings } from "./settings";

type Usage = Record<string, unknown>;
const FULL: Usage = { trash: { files: 3, bytes: 2048 }, memory_history: { files: 0, bytes: 0 } };
const EMPTY: Usage = { trash: { files: 0, bytes: 0 }, memory_history: { error: "locked" } };

const settle = () => new Promise((r) => setTimeout(r, 0));
const row = (id: string) => document.querySelector<HTMLElement>(`#modal [data-project="${id}"]`)!;
const button = (id: string) => row(id).querySelector<HTMLButtonElement>('[data-act="empty-trash"]')!;

describe("trash & history", () => {
  let answers: Record<string, () => Promise<unknown>>;
  const calls: string[] = [];
  beforeEach(() => {
    freshPage();
    app.entries.push({ kind: "opened", project: readProject({ root: "/home/u/Quenmoor/Mill", title: "Mill", config: { id: "p2" }, folders: [], files: [] }), chats: [], loadCounter: 0 });
    calls.length = 0;
    answers = {};
    setInvoke(async <T,>(cmd: string, args: Record<string, unknown> = {}): Promise<T> => {
      calls.push(`${cmd} ${String(args.projectId ?? "")}`);
      const a = answers[`${cmd} ${String(args.projectId ?? "")}`] ?? answers[cmd];
      return (a ? await a() : null) as T;
    });
    closeDialog();
  });

  it("counts each project, offers to empty only a trash with files, and shows what emptying left", async () => {
    let release: (u: Usage) => void = () => {};
    answers["project_storage_usage p1"] = () => new Promise((r) => (release = r));
    answers["project_storage_usage p2"] = async () => EMPTY;
    openSettings("storage");
    await settle();
    expect(row("p1").querySelector(".meta")!.textContent).toBe("Counting…");
    expect(button("p1").disabled).toBe(true);
    expect(row("p2").querySelector(".meta")!.textContent).toBe("Trash: Empty · Memory history: Couldn’t read this project’s memory history: locked");
    expect(button("p2").disabled).toBe(true);
    release(FULL);
    await settle();
    expect(row("p1").querySelector(".meta")!.textContent).toBe("Trash: 2 KB · 3 files · Memory history: Empty");
    expect(button("p1").disabled).toBe(false);

    answers["empty_project_trash"] = async () => ({ trash: { files: 0, bytes: 0 }, memory_history: { files: 0, bytes: 0 } });
    button("p1").click();
    const dialog = document.querySelector<HTMLElement>("#stackedModal[open]")!;
    expect(dialog.querySelector("h2")!.textContent).toBe("Empty the trash for “Acme”?");
    expect(dialog.textContent).toContain("This permanently removes 2 kb · 3 files from the project’s trash. Project files and memory history stay as they are.");
    expect(dialog.textContent).toContain("This action can’t be undone.");
    dialog.querySelector<HTMLElement>('[data-act="empty"]')!.click();
    await settle();
    await settle();
    expect(calls).toContain("empty_project_trash p1");
    expect(document.querySelector("#stackedModal[open]")).toBeNull();
    expect(row("p1").querySelector(".meta")!.textContent).toBe("Trash: Empty · Memory history: Empty");
    expect(button("p1").disabled).toBe(true);
  });

  it("a failed emptying puts the button back and says why", async () => {
    answers["project_storage_usage"] = async () => FULL;
    answers["empty_project_trash"] = async () => {
      throw new Error("the trash folder is read-only");
    };
    openSettings("storage");
    await settle();
    await settle();
    button("p2").click();
    const ok = document.querySelector<HTMLButtonElement>('#stackedModal[open] [data-act="empty"]')!;
    ok.click();
    expect(ok.textContent).toBe("Emptying…");
    expect(ok.disabled).toBe(true);
    await settle();
    await settle();
    expect(ok.textContent).toBe("Empty trash");
    expect(ok.disabled).toBe(false);
    expect(document.getElementById("errorToast")!.textContent).toContain("the trash folder is read-only");
    expect(row("p2").querySelector(".meta")!.textContent).toBe("Trash: 2 KB · 3 files · Memory history: Empty");
  });
});
