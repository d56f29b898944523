import { beforeEach, describe, expect, it } from "vitest";
import { app, type Entry, hooks } from "../app/app";
import { setInvoke } from "../app/core";
import { readProject } from "../app/model";
import { freshPage } from "../chat/test_page";
import { bindSidebar } from "../sidebar/project_menus";
import { drawSidebar } from "../sidebar/projects";
import { archiveCounts, archiveLists, archiveRows, startDate } from "./archive";
import { closeDialog } from "../ui/dialog";
import { openSettings, redrawArchive } from "./settings";

function opened(id: string, title: string, root: string, chats: [string, string][], files: string[] = []): Entry {
  return {
    kind: "opened",
    project: readProject({ root, title, config: { id }, folders: [], files }),
    chats: chats.map(([cid, t]) => ({ id: cid, title: t, started_at: "2026-03-03T10:00:00Z", last_active: null })) as never,
    loadCounter: 0,
  };
}

function unopened(id: string | null, title: string, root: string): Entry {
  return { kind: "unopened", root, id, title, look: { icon: null, color: null }, error: "No such file or directory", opening: false };
}

// Two opened projects (one archived), an archived and an active unavailable
// project, and chats archived in both opened projects.
function seed(): void {
  app.entries = [
    opened("p1", "Harbour Lane", "/home/u/Quenmoor/Harbour Lane", [["c1", "Lease review"], ["c2", "Budget notes"]], ["a.txt", "b.txt"]),
    opened("p2", "Old Mill", "/srv/clients/old-mill", [["c3", "Planning letter"]]),
    unopened("p3", "Riverside", "/mnt/share/riverside"),
    unopened("p4", "Quay Street", "/mnt/share/quay"),
  ];
  app.archivedProjects = new Set(["p2", "p3"]);
  app.archivedChats = ["c3", "c1"];
}

describe("archive lists", () => {
  beforeEach(seed);

  it("counts archived projects, opened or not, and the archived chats of opened projects", () => {
    const lists = archiveLists(app.entries, app.archivedProjects, [...app.archivedChats, "gone"]);
    expect(archiveCounts(lists)).toEqual({ all: 4, chats: 2, projects: 2 });
  });

  it.each([
    ["all", "", ["chat:Lease review", "chat:Planning letter", "project:Old Mill", "unavailable:Riverside"]],
    ["chats", "", ["chat:Lease review", "chat:Planning letter"]],
    ["projects", "", ["project:Old Mill", "unavailable:Riverside"]],
    // A chat matches by its project's title too; a project by its path.
    ["all", "  MILL ", ["chat:Planning letter", "project:Old Mill"]],
    ["all", "/srv/clients", ["project:Old Mill"]],
    ["projects", "share/river", ["unavailable:Riverside"]],
    ["chats", "lease", ["chat:Lease review"]],
    ["all", "quay", []],
  ] as const)("%s filtered by %j", (filter, query, want) => {
    const rows = archiveRows(archiveLists(app.entries, app.archivedProjects, app.archivedChats), filter, query);
    expect(rows.map((r) => `${r.kind}:${r.title}`)).toEqual(want);
  });

  it("a chat's start date has its day, month and year, and an unreadable one none", () => {
    expect(startDate("2026-03-03T10:00:00Z")).toMatch(/3/);
    expect(startDate("2026-03-03T10:00:00Z")).toMatch(/2026/);
    expect(startDate("not a date")).toBe("");
    expect(startDate("")).toBe("");
  });
});

describe("archive in Settings", () => {
  const calls: string[] = [];
  beforeEach(() => {
    freshPage();
    seed();
    // As the page's start wires it.
    hooks.sidebarDrawn = redrawArchive;
    calls.length = 0;
    setInvoke(async <T,>(cmd: string, args: Record<string, unknown> = {}): Promise<T> => {
      calls.push(cmd + (args.key ? ` ${String(args.key)}` : ""));
      return null as T;
    });
    closeDialog();
  });

  const settle = () => new Promise((r) => setTimeout(r, 0));
  const items = () => Array.from(document.querySelectorAll("#modal .archive-list li strong")).map((e) => e.textContent);
  const search = () => document.getElementById("archiveSearch") as HTMLInputElement;
  const type = (text: string) => {
    search().value = text;
    search().dispatchEvent(new Event("input", { bubbles: true }));
  };
  const tab = (f: string) => document.querySelector<HTMLElement>(`#modal [data-filter="${f}"]`)!;

  it("searches, filters, says when nothing matches, and opens again on All with an empty search", async () => {
    openSettings("archive");
    await settle();
    expect(document.querySelector("#modal .archive-head p")!.textContent).toBe("4 archived items, kept out of your day-to-day workspace.");
    expect(["all", "chats", "projects"].map((f) => tab(f).textContent!.replace(/\s+/g, " ").trim())).toEqual(["All 4", "Chats 2", "Projects 2"]);
    expect(items()).toEqual(["Lease review", "Planning letter", "Old Mill", "Riverside"]);
    expect(document.querySelector("#modal .archive-list li .eyebrow")!.textContent).toBe("Chat");
    expect(document.querySelector("#modal .archive-list li .meta")!.textContent).toMatch(/^Harbour Lane · .*2026/);
    expect(document.querySelectorAll("#modal .archive-list .eyebrow")[3].textContent).toBe("Project · Unavailable");

    tab("projects").click();
    expect(items()).toEqual(["Old Mill", "Riverside"]);
    expect(tab("projects").getAttribute("aria-selected")).toBe("true");
    search().focus();
    type("zzz");
    expect(document.querySelector("#modal .archive-items .empty strong")!.textContent).toBe("No matching archived items");
    expect(document.querySelector("#modal .archive-items .empty p")!.textContent).toBe("Try a different search.");
    expect(document.activeElement).toBe(search());
    type("mill");
    expect(items()).toEqual(["Old Mill"]);

    // Arrows move between the tabs.
    tab("projects").focus();
    tab("projects").dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowLeft", bubbles: true }));
    expect(tab("chats").getAttribute("aria-selected")).toBe("true");
    expect(document.activeElement).toBe(tab("chats"));
    expect(items()).toEqual(["Planning letter"]);

    closeDialog();
    openSettings("archive");
    await settle();
    expect(search().value).toBe("");
    expect(tab("all").getAttribute("aria-selected")).toBe("true");
    expect(items()).toHaveLength(4);
  });

  it("follows the sidebar: a chat archived meanwhile shows, without touching the search field", async () => {
    openSettings("archive");
    await settle();
    search().focus();
    type("budget");
    expect(items()).toEqual([]);
    const field = search();
    app.archivedChats.push("c2");
    drawSidebar();
    expect(items()).toEqual(["Budget notes"]);
    expect(search()).toBe(field);
    expect(document.activeElement).toBe(field);
    expect(tab("chats").textContent!.replace(/\s+/g, " ").trim()).toBe("Chats 3");
  });

  it("restores a project and makes it current, closing Settings", async () => {
    openSettings("archive");
    await settle();
    document.querySelector<HTMLElement>('#modal [data-restore-project="p2"]')!.click();
    expect(app.archivedProjects.has("p2")).toBe(false);
    expect(app.currentProjectId).toBe("p2");
    expect(document.querySelector<HTMLDialogElement>("#modal")!.open).toBe(false);
    await settle();
    expect(calls).toContain("state_set tolvane.archived-project-ids");
  });

  it("shown again in the same Settings, answers a click once", async () => {
    openSettings("archive");
    await settle();
    document.querySelector<HTMLElement>('#modal [data-section="storage"]')!.click();
    await settle();
    document.querySelector<HTMLElement>('#modal [data-section="archive"]')!.click();
    await settle();
    document.querySelector<HTMLElement>('#modal [data-restore-chat="c1"]')!.click();
    for (let i = 0; i < 5; ++i) await settle();
    expect(calls.filter((c) => c === "state_set tolvane.archived-chat-ids")).toHaveLength(1);
  });

  it("removes an unavailable project from the list after its own confirmation", async () => {
    openSettings("archive");
    await settle();
    document.querySelector<HTMLElement>('#modal [data-remove-root="/mnt/share/riverside"]')!.click();
    await settle();
    const confirm = document.querySelector("#stackedModal[open]")!;
    expect(confirm.querySelector("h2")!.textContent).toBe("Remove Riverside?");
    expect(confirm.textContent).toContain("Quenmoor can’t open /mnt/share/riverside right now.");
    confirm.querySelector<HTMLElement>('[data-act="ok"]')!.click();
    await settle();
    expect(app.entries.some((e) => e.kind === "unopened" && e.root === "/mnt/share/riverside")).toBe(false);
    expect(app.archivedProjects.has("p3")).toBe(false);
    expect(items()).toEqual(["Lease review", "Planning letter", "Old Mill"]);
    await settle();
    expect(calls).toEqual(expect.arrayContaining(["state_set quenmoor.project-paths", "state_set tolvane.archived-project-ids"]));
  });

  it("a failed write of the list puts the removed project back", async () => {
    setInvoke(async <T,>(cmd: string): Promise<T> => {
      if (cmd === "state_set") throw new Error("disk full");
      return null as T;
    });
    openSettings("archive");
    await settle();
    document.querySelector<HTMLElement>('#modal [data-remove-root="/mnt/share/riverside"]')!.click();
    await settle();
    document.querySelector<HTMLElement>('#stackedModal[open] [data-act="ok"]')!.click();
    for (let i = 0; i < 5; ++i) await settle();
    expect(app.entries.map((e) => (e.kind === "opened" ? e.project.title : e.title))).toEqual(["Harbour Lane", "Old Mill", "Riverside", "Quay Street"]);
    expect(app.archivedProjects.has("p3")).toBe(true);
  });
});

describe("an unavailable project's card", () => {
  beforeEach(() => {
    freshPage();
    seed();
    closeDialog();
  });
  const settle = () => new Promise((r) => setTimeout(r, 0));

  it("has a menu to retry, locate or remove it, and Locate… puts the folder found in its place", async () => {
    const calls: { cmd: string; args: Record<string, unknown> }[] = [];
    setInvoke(async <T,>(cmd: string, args: Record<string, unknown> = {}): Promise<T> => {
      calls.push({ cmd, args });
      if (cmd === "plugin:dialog|open") return "/mnt/moved/quay" as T;
      if (cmd === "open_project") return { root: "/mnt/moved/quay", title: "Quay Street", config: { id: "p4" }, folders: [], files: [] } as T;
      if (cmd === "sessions") return [] as T;
      return null as T;
    });
    bindSidebar();
    drawSidebar();
    const card = document.querySelector<HTMLElement>('.project-card[data-root="/mnt/share/quay"]')!;
    expect(document.querySelector('.project-card[data-root="/mnt/share/riverside"]')).toBeNull();
    card.querySelector<HTMLElement>('[data-act="card-menu"]')!.click();
    const menu = document.querySelector<HTMLElement>(".popup[role=menu]")!;
    expect(menu.getAttribute("aria-label")).toBe("Project actions for Quay Street");
    const names = Array.from(menu.querySelectorAll("[role=menuitem]")).map((e) => e.textContent!.trim());
    expect(names).toEqual(["Retry", "Locate…", "Delete"]);
    (Array.from(menu.querySelectorAll<HTMLElement>("[role=menuitem]")).find((e) => e.textContent!.includes("Locate"))!).click();
    for (let i = 0; i < 6; ++i) await settle();
    expect(calls.find((c) => c.cmd === "plugin:dialog|open")?.args.title).toBe("Locate Quay Street");
    expect(calls.find((c) => c.cmd === "open_project")?.args.path).toBe("/mnt/moved/quay");
    const roots = app.entries.map((e) => (e.kind === "opened" ? e.project.root : e.root));
    expect(roots).toEqual(["/home/u/Quenmoor/Harbour Lane", "/srv/clients/old-mill", "/mnt/share/riverside", "/mnt/moved/quay"]);
    expect(app.currentProjectId).toBe("p4");
  });
});
