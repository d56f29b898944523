// The dashboard dialog on a fake core that answers as the core does.
import { beforeEach, describe, expect, it } from "vitest";
import { setInvoke } from "../app/core";
import { navigation } from "../app/navigation";
import { freshPage } from "../chat/test_page";
import { closeDialog, showDialog } from "../ui/dialog";
import { html } from "../lib/html";
import { releaseDashboard } from "./dashboard_preview";
import "./previews";

const ROOT = "/home/u/Quenmoor/Acme";
const TOKEN = "0123456789abcdef0123456789abcdef";
let calls: { cmd: string; args: Record<string, unknown> }[];
let layout: unknown;
let previewFails: string | null;
let checkAnswer: () => Promise<unknown>;
let tokens: number;

const settle = async () => {
  for (let i = 0; i < 15; i++) await new Promise((r) => setTimeout(r, 0));
};
const modal = () => document.getElementById("modal")!;
const q = <T extends HTMLElement = HTMLElement>(sel: string) => modal().querySelector<T>(sel);
const text = (el: Element | null) => (el?.textContent ?? "").replace(/\s+/g, " ").trim();
const released = () => calls.filter((c) => c.cmd === "release_dashboard_preview").map((c) => c.args.token);

beforeEach(() => {
  releaseDashboard();
  freshPage();
  closeDialog();
  calls = [];
  layout = null;
  previewFails = null;
  tokens = 0;
  checkAnswer = async () => ({ checked: true, publishable: true, message: "m", blocking: [], warnings: [] });
  setInvoke(async <T,>(cmd: string, args: Record<string, unknown> = {}): Promise<T> => {
    calls.push({ cmd, args });
    if (cmd === "preview_dashboard") {
      if (previewFails) throw new Error(previewFails);
      const token = TOKEN.slice(0, 31) + String(tokens++ % 10);
      return { name: "sales", title: "Sales <2026>", url: `qmdash://localhost/${token}`, token, bytes: 2048, data_as_of: null, layout } as T;
    }
    if (cmd === "check_dashboard") return (await checkAnswer()) as T;
    return null as T;
  });
});

// Not awaited whole: the preview waits on its layout check.
async function open(path = "dashboards/sales/data.json") {
  void navigation.previewFile(path);
  await settle();
}

describe("the dashboard dialog", () => {
  it("shows the page in a frame that runs scripts only, at the window's size first", async () => {
    await open();
    expect(calls[0]).toEqual({ cmd: "preview_dashboard", args: { root: ROOT, path: "dashboards/sales/data.json" } });
    const frame = q<HTMLIFrameElement>("iframe.dashboard-frame")!;
    expect(frame.getAttribute("title")).toBe("Dashboard preview for Sales <2026>");
    expect(frame.getAttribute("sandbox")).toBe("allow-scripts");
    expect(frame.getAttribute("referrerpolicy")).toBe("no-referrer");
    expect(frame.getAttribute("src")).toBe(`qmdash://localhost/${TOKEN.slice(0, 31)}0`);
    expect(text(q("h2"))).toBe("Sales <2026>");
    expect(text(q(".file-path"))).toBe("dashboards/sales");
    const sizes = Array.from(modal().querySelectorAll<HTMLButtonElement>("[data-size]"));
    expect(sizes.map((b) => [text(b), b.getAttribute("aria-pressed")])).toEqual([
      ["Phone", "false"],
      ["Tablet", "false"],
      ["Desktop", "true"],
    ]);
    sizes[0].click();
    expect([frame.style.width, frame.style.height]).toEqual(["375px", "812px"]);
    sizes[1].click();
    expect([frame.style.width, frame.style.height]).toEqual(["768px", "1024px"]);
    expect(sizes[1].getAttribute("aria-pressed")).toBe("true");
    sizes[2].click();
    expect([frame.style.width, frame.style.height]).toEqual(["", ""]);
  });

  it("words the data's date with its age", async () => {
    setInvoke(async <T,>(cmd: string): Promise<T> => {
      if (cmd === "preview_dashboard") {
        const asOf = new Date();
        asOf.setDate(asOf.getDate() - 3);
        return { name: "sales", title: "Sales", url: `qmdash://localhost/${TOKEN}`, token: TOKEN, bytes: 1, data_as_of: asOf.toISOString(), layout: { checked: true, publishable: true, message: "", blocking: [], warnings: [] } } as T;
      }
      return null as T;
    });
    await open();
    expect(text(q(".file-path"))).toMatch(/^dashboards\/sales · Data as of \d{1,2} [A-Z][a-z]{2} \d{4} \(3 days ago\)$/);
  });

  it("shows a stored result without checking again", async () => {
    layout = { checked: true, publishable: false, message: "m", blocking: [{ width: 375, selector: "div.wide", detail: "is 500 px wide" }], warnings: [{ width: 375, selector: "p", detail: "text is 12 px" }] };
    await open();
    expect(calls.map((c) => c.cmd)).toEqual(["preview_dashboard", "dashboard_refresh_info"]);
    expect(text(q(".dashboard-layout-headline"))).toBe("Layout check failed: content is wider than the screen. Ask Quenmoor to fix it.");
    expect(Array.from(modal().querySelectorAll(".dashboard-layout-lines li")).map(text)).toEqual(["375 px div.wide is 500 px wide"]);
    expect(text(q(".dashboard-layout-warnings summary"))).toBe("1 warning");
  });

  it("checks the layout when none is stored, and words a failed check as not checked", async () => {
    let answer!: (v: unknown) => void;
    checkAnswer = () => new Promise((r) => (answer = r));
    await open();
    expect(text(q(".dashboard-layout"))).toBe("Checking the layout at phone, tablet and desktop widths…");
    expect(calls.filter((c) => c.cmd !== "dashboard_refresh_info")[1]).toEqual({ cmd: "check_dashboard", args: { root: ROOT, path: "dashboards/sales/data.json" } });
    answer({ checked: true, publishable: true, message: "m", blocking: [], warnings: [] });
    await settle();
    expect(text(q(".dashboard-layout"))).toBe("Layout checked. Nothing scrolls sideways on a phone, tablet or desktop.");

    checkAnswer = async () => {
      throw new Error("Check task failed: boom");
    };
    await open();
    expect(text(q(".dashboard-layout"))).toBe("Layout not checked. Check task failed: boom");
  });

  it("drops a check's answer that comes after its preview was replaced", async () => {
    let answer!: (v: unknown) => void;
    checkAnswer = () => new Promise((r) => (answer = r));
    await open();
    const first = answer;
    layout = { checked: false, publishable: false, message: "second", blocking: [], warnings: [] };
    await open("dashboards/sales/dashboard.html");
    first({ checked: true, publishable: true, message: "m", blocking: [], warnings: [] });
    await settle();
    expect(text(q(".dashboard-layout"))).toBe("Layout not checked. second");
  });

  it("releases its token on close, Escape, replacement, a new preview and failure", async () => {
    const token = (n: number) => TOKEN.slice(0, 31) + String(n);
    await open();
    closeDialog();
    expect(released()).toEqual([token(0)]);

    await open();
    modal().dispatchEvent(new Event("cancel"));
    expect(modal().hasAttribute("open")).toBe(false);
    expect(released()).toEqual([token(0), token(1)]);

    await open();
    showDialog(html`<p>Something else</p>`);
    expect(released()).toEqual([token(0), token(1), token(2)]);
    closeDialog();

    await open();
    await open("dashboards/sales/schema.json");
    expect(released()).toEqual([token(0), token(1), token(2), token(3)]);

    previewFails = "This dashboard can't be shown (x). Ask Quenmoor to fix it, or use Show in folder.";
    await open();
    expect(released()).toEqual([token(0), token(1), token(2), token(3), token(4)]);
    expect(modal().hasAttribute("open")).toBe(false);
    expect(text(document.querySelector(".toast"))).toContain("This dashboard can't be shown (x).");
  });

  it("puts a request to revise it into the composer", async () => {
    await open();
    q<HTMLButtonElement>('[data-act="revise"]')!.click();
    expect((document.getElementById("prompt") as HTMLTextAreaElement).value).toBe('Update the dashboard in "dashboards/sales" with these changes: ');
    expect(released()).toHaveLength(1);
  });
});
