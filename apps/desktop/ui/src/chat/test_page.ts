// The page the chat tests run in: the shell's markup and one open project,
// "Acme" (id p1), with no chats held and nothing on screen.
import { app } from "../app/app";
import { readProject } from "../app/model";
import { shellMarkup } from "../ui/shell";

export const PROJECT = readProject({ root: "/home/u/Quenmoor/Acme", title: "Acme", config: { id: "p1" }, folders: [], files: [] });

export function freshPage(): void {
  document.body.innerHTML = '<div id="app"></div>';
  document.getElementById("app")!.outerHTML = shellMarkup().text;
  app.entries = [{ kind: "opened", project: PROJECT, chats: [], loadCounter: 0 }];
  app.chats.clear();
  app.current = null;
  app.currentProjectId = "p1";
  app.drafts.clear();
}
