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

// Waits for `done` by the clock, not by a count of turns: on a loaded
// machine a page's read and the frames that show it take more turns than
// they do on an idle one. Past the deadline the wait fails by its own name.
export async function until(done: () => boolean, what = "the view to settle"): Promise<void> {
  const deadline = Date.now() + 20000;
  while (!done() && Date.now() < deadline) await new Promise((r) => setTimeout(r, 1));
  if (!done()) throw new Error(`timed out waiting for ${what}`);
}

// Lets `n` turns of the event loop pass: room for what must not happen.
export async function turns(n: number): Promise<void> {
  for (let i = 0; i < n; i++) await new Promise((r) => setTimeout(r, 0));
}
