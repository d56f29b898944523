// @vitest-environment jsdom
// Files dropped on the window: the shell sends their paths as "drag-drop",
// and the open chat attaches them.
import { beforeEach, expect, it } from "vitest";
import { app } from "../app/app";
import { setInvoke } from "../app/core";
import { readProject } from "../app/model";
import { shellMarkup } from "../ui/shell";
import { newChat, showChat } from "./chat_view";
import { bindComposer } from "./composer";

const PROJECT = readProject({ root: "/home/u/Quenmoor/Acme", title: "Acme", config: { id: "p1" }, folders: [], files: [] });
const listeners = new Map<string, (payload: unknown) => void>();

beforeEach(() => {
  document.body.innerHTML = '<div id="app"></div>';
  document.getElementById("app")!.outerHTML = shellMarkup().text;
  listeners.clear();
  window.__QM__ = {
    invoke: async () => null as never,
    listen: (event: string, handler: (payload: never) => void) => {
      listeners.set(event, handler as (payload: unknown) => void);
      return () => listeners.delete(event);
    },
    Channel: class {} as never,
  };
  app.entries = [{ kind: "opened", project: PROJECT, chats: [], loadCounter: 0 }];
  app.chats.clear();
  app.currentProjectId = "p1";
});

it("attaches the dropped paths to the open chat, and ignores what is not a path", async () => {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  setInvoke(async <T,>(cmd: string, args: Record<string, unknown> = {}): Promise<T> => {
    calls.push({ cmd, args });
    if (cmd === "attach_files") {
      return (args.paths as string[]).map((path) => ({ path, sha256: "00", bytes: 1, copied: false })) as T;
    }
    return null as T;
  });
  bindComposer();
  const chat = newChat("p1");
  showChat(chat);
  listeners.get("drag-drop")!({ paths: ["/home/u/Letters/a.pdf", 7, "/tmp/b.png"] });
  await new Promise((r) => setTimeout(r, 0));
  const attach = calls.find((c) => c.cmd === "attach_files");
  expect(attach?.args).toMatchObject({ root: PROJECT.root, projectId: "p1", paths: ["/home/u/Letters/a.pdf", "/tmp/b.png"] });
  expect(chat.pendingAttachments.map((a) => a.path)).toEqual(["/home/u/Letters/a.pdf", "/tmp/b.png"]);
  listeners.get("drag-drop")!({ paths: "not a list" });
  listeners.get("drag-drop")!(null);
  await new Promise((r) => setTimeout(r, 0));
  expect(calls.filter((c) => c.cmd === "attach_files").length).toBe(1);
});
