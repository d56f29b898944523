import { beforeEach, describe, expect, it } from "vitest";
import { app, type Entry } from "../app/app";
import { setInvoke } from "../app/core";
import { readProject } from "../app/model";
import { freshPage } from "../chat/test_page";
import { closeDialog } from "../ui/dialog";
import { toastElement } from "../ui/toast";
import { deleteChat } from "./project_dialogs";
import { drawHeader, drawSidebar, retryUnavailable, showNoProject, unavailableRoots } from "./projects";
import { setHomeFolder } from "../lib/text";

const settle = () => new Promise((r) => setTimeout(r, 0));

function unopened(id: string, title: string, root: string): Entry {
  return { kind: "unopened", root, id, title, look: { icon: null, color: null }, error: "No such file or directory", opening: false };
}

describe("retrying unavailable projects", () => {
  const opens: string[] = [];
  let reachable: Set<string>;
  beforeEach(() => {
    freshPage();
    closeDialog();
    toastElement().textContent = "";
    opens.length = 0;
    app.currentProjectId = null;
    app.entries = [unopened("p3", "Riverside", "/mnt/riverside"), unopened("p4", "Quay Street", "/mnt/quay"), unopened("p5", "Dock Road", "/mnt/dock")];
    app.archivedProjects = new Set(["p3"]);
    setInvoke(async <T,>(cmd: string, args: Record<string, unknown> = {}): Promise<T> => {
      if (cmd === "sessions") return [] as T;
      if (cmd !== "open_project") return null as T;
      const path = String(args.path);
      opens.push(path);
      if (!reachable.has(path)) throw new Error("No such file or directory");
      const id = path === "/mnt/quay" ? "p4" : path === "/mnt/dock" ? "p5" : "p3";
      return { root: path, title: id, config: { id }, folders: [], files: [] } as T;
    });
  });

  it("Try again retries every unavailable project that is not archived", () => {
    expect(unavailableRoots()).toEqual(["/mnt/quay", "/mnt/dock"]);
  });

  it.each([
    [[], null, "2 projects are still unavailable. Reconnect their folders and try again."],
    [["/mnt/quay"], "p4", "Dock Road is still unavailable. The folder can’t be found. It may have been moved or renamed, or be on a drive or network share that isn’t connected."],
    [["/mnt/dock", "/mnt/quay"], "p4", ""],
  ])("with %j reachable: current %s, toast %j", async (up, current, toast) => {
    reachable = new Set(up);
    await retryUnavailable(unavailableRoots());
    expect(opens.sort()).toEqual(["/mnt/dock", "/mnt/quay"]);
    expect(app.currentProjectId).toBe(current);
    expect(toastElement().textContent).toBe(toast);
    expect(app.entries.filter((e) => e.kind === "opened").length).toBe(up.length);
  });

  it("an archived project that opens does not become current", async () => {
    reachable = new Set(["/mnt/riverside"]);
    await retryUnavailable(["/mnt/riverside"]);
    expect(app.entries.some((e) => e.kind === "opened" && e.project.id === "p3")).toBe(true);
    expect(app.currentProjectId).toBeNull();
  });
});

describe("deleting a chat", () => {
  let finish: { resolve: () => void; reject: (e: Error) => void } | null;
  beforeEach(() => {
    freshPage();
    closeDialog();
    toastElement().textContent = "";
    finish = null;
    app.entries = [
      {
        kind: "opened",
        project: readProject({ root: "/home/u/Quenmoor/Acme", title: "Acme", config: { id: "p1" }, folders: [], files: [] }),
        chats: [{ id: "c1", title: "Lease review", started_at: "2026-03-03T10:00:00Z", last_seq: 3, last_active: null }],
        loadCounter: 0,
      },
    ];
    setInvoke(<T,>(cmd: string): Promise<T> => {
      if (cmd !== "delete_chat") return Promise.resolve(null as T);
      return new Promise<T>((resolve, reject) => (finish = { resolve: () => resolve(null as T), reject }));
    });
  });

  it("shows Deleting… while the chat is deleted, offers Delete chat again after a failure, and closes once it is gone", async () => {
    const done = deleteChat("p1", "c1");
    await settle();
    const dialog = document.querySelector<HTMLDialogElement>("dialog[open]")!;
    const ok = dialog.querySelector<HTMLButtonElement>('[data-act="ok"]')!;
    expect(ok.textContent).toBe("Delete chat");
    ok.click();
    await settle();
    expect([ok.textContent, ok.disabled, dialog.open]).toEqual(["Deleting…", true, true]);
    finish!.reject(new Error("database is locked"));
    await settle();
    expect([ok.textContent, ok.disabled, dialog.open]).toEqual(["Delete chat", false, true]);
    expect(toastElement().textContent).toBe("Something went wrong: database is locked");
    const entry = app.entries[0];
    expect(entry.kind === "opened" && entry.chats?.length).toBe(1);
    ok.click();
    await settle();
    finish!.resolve();
    await done;
    expect(dialog.open).toBe(false);
    expect(entry.kind === "opened" && entry.chats?.length).toBe(0);
  });
});

describe("the header and the first screen", () => {
  beforeEach(() => {
    freshPage();
    closeDialog();
    setInvoke(async <T,>(): Promise<T> => null as T);
  });

  it("shows the open project's folder from the home folder, and the panels with it", () => {
    setHomeFolder("/tmp/quenmoor-demonstration.Ab12/home");
    try {
      app.entries = [{ kind: "opened", project: readProject({ root: "/tmp/quenmoor-demonstration.Ab12/home/Quenmoor/Acme Contracts", title: "Acme Contracts", config: { id: "p1" }, folders: [], files: [] }), chats: [], loadCounter: 0 }];
      app.currentProjectId = "p1";
      drawHeader();
      const path = document.getElementById("projectPath")!;
      expect(path.textContent).toBe("~/Quenmoor/Acme Contracts");
      expect(path.title).toBe("/tmp/quenmoor-demonstration.Ab12/home/Quenmoor/Acme Contracts");
      const panels = [...document.querySelectorAll<HTMLButtonElement>(".panel-toolbar [data-panel]")];
      expect(panels.filter((b) => b.disabled)).toEqual([]);
      app.currentProjectId = null;
      drawHeader();
      expect(panels.filter((b) => !b.disabled)).toEqual([]);
    } finally {
      setHomeFolder(null);
    }
  });

  it("the welcome screen's main action takes the keyboard when drawn, unless the user is elsewhere", () => {
    app.entries = [];
    showNoProject();
    expect(document.activeElement?.textContent).toBe("Create your first project");
    const search = document.getElementById("sideSearch") as HTMLInputElement;
    search.focus();
    showNoProject();
    expect(document.activeElement).toBe(search);
  });
});

describe("a project whose settings file is damaged", () => {
  const DAMAGED =
    "Quenmoor can't read this project's settings file, /home/u/Quenmoor/Harbour/.quenmoor/project.json: its “title” isn't text. Mend the file, or put back a copy from a backup, then choose Try again. The project's chats are kept and can still be read.";
  const GONE = "No such file or directory (os error 2)";
  const chats = [{ id: "c9", title: "Lease review", started_at: "2026-03-03T10:00:00Z", last_seq: 3, last_active: null }];
  beforeEach(() => {
    freshPage();
    toastElement().textContent = "";
    app.currentProjectId = null;
    app.archivedProjects = new Set();
    app.archivedChats = [];
  });

  // The folder is there: the notice names the file and what is wrong, and
  // the chats, which live in the store, are listed; a folder that is gone
  // keeps the notice about moving it back and lists nothing.
  it.each([
    [DAMAGED, DAMAGED, ["Lease review"]],
    [GONE, "Quenmoor can’t open its folder in Quenmoor right now. If you moved or renamed it, put it back and try again, or open it where it is now with Open a project folder. Its chats are kept and come back when the folder opens.", []],
  ])("failing with %j says %j and lists %j", async (error, said, listed) => {
    app.entries = [unopened("p7", "Harbour", "/home/u/Quenmoor/Harbour")];
    setInvoke(async <T,>(cmd: string, args: Record<string, unknown> = {}): Promise<T> => {
      if (cmd === "open_project") throw new Error(error);
      if (cmd === "sessions") return (args.projectId === "p7" ? chats : []) as T;
      return null as T;
    });
    await retryUnavailable(["/home/u/Quenmoor/Harbour"]);
    showNoProject();
    expect(document.querySelector("#messages .welcome p")!.textContent).toBe(said);
    drawSidebar();
    const rows = Array.from(document.querySelectorAll("#projects .chat-row"));
    expect(rows.map((r) => r.querySelector(".row-title")!.textContent)).toEqual(listed);
    for (const r of rows) expect((r as HTMLElement).dataset.project).toBe("p7");
  });
});
