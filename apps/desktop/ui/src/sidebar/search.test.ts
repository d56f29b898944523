// A file found by the sidebar search opens where it can be read: its preview
// when the page has one, else its folder.
import { beforeEach, describe, expect, it } from "vitest";
import { app } from "../app/app";
import { setInvoke } from "../app/core";
import { readProject } from "../app/model";
import { navigation, offer } from "../app/navigation";
import { freshPage } from "../chat/test_page";
import { html } from "../lib/html";
import { closeDialog, showDialog } from "../ui/dialog";
import { bindSearch } from "./search";

const opened: string[] = [];
const settle = async () => {
  for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
};

beforeEach(() => {
  freshPage();
  opened.length = 0;
  const project = readProject({ root: "/home/u/Quenmoor/Acme", title: "Acme", config: { id: "p1" }, folders: [], files: ["Quote.docx", "Quote.zip", "Quote.pdf", "dashboards/sales/data.json"] });
  app.entries = [{ kind: "opened", project, chats: [], loadCounter: 0 }];
  setInvoke(async <T,>() => [] as T);
  offer({
    previewFile: async (path: string) => void opened.push(`preview ${path}`),
    revealFile: async (path: string) => void opened.push(`folder ${path}`),
  });
  bindSearch();
});

describe("Enter on a file row of the search", () => {
  it.each([
    ["Quote.docx", "preview Quote.docx"],
    ["Quote.zip", "folder Quote.zip"],
    ["Quote.pdf", "preview Quote.pdf"],
  ])("%s", async (name, expected) => {
    const f = document.getElementById("sideSearch") as HTMLInputElement;
    f.value = name;
    f.dispatchEvent(new Event("input"));
    const rows = Array.from(document.querySelectorAll<HTMLElement>("#searchResults .result"));
    const at = rows.findIndex((r) => r.querySelector(".meta")?.textContent?.endsWith(name));
    expect(at).toBeGreaterThanOrEqual(0);
    for (let i = 0; i <= at; i++) f.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowDown" }));
    f.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter" }));
    await settle();
    expect(opened).toEqual([expected]);
  });
});
describe("a dialog a search row opened", () => {
  it("gives the keyboard back to the search field when Escape closes it", async () => {
    offer({ previewFile: async (path: string) => void showDialog(html`<h2>${path}</h2><button type="button">Save</button>`) });
    const f = document.getElementById("sideSearch") as HTMLInputElement;
    f.focus();
    f.value = "Quote.docx";
    f.dispatchEvent(new Event("input"));
    f.dispatchEvent(new KeyboardEvent("keydown", { key: "ArrowDown" }));
    f.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter" }));
    await settle();
    expect(document.querySelector("#modal h2")?.textContent).toBe("Quote.docx");
    document.getElementById("modal")!.dispatchEvent(new Event("cancel", { cancelable: true }));
    expect(document.activeElement?.id).toBe("sideSearch");
    closeDialog();
  });
});
void navigation;
