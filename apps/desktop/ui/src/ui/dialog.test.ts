// Escape closes a dialog and the focus goes back to the control that opened
// it, even when a redraw replaced that control while the dialog was open.
import { beforeEach, describe, expect, it } from "vitest";
import { html } from "../lib/html";
import { closeDialog, dialogSignal, noteOpener, showDialog } from "./dialog";
import { shellMarkup } from "./shell";

beforeEach(() => {
  document.body.innerHTML = shellMarkup().text;
  closeDialog();
});

const pane = () => document.getElementById("tasksPane")!;
const escape = (id = "modal") => document.getElementById(id)!.dispatchEvent(new Event("cancel", { cancelable: true }));

function draw(): HTMLButtonElement {
  pane().innerHTML = '<div><button type="button" data-act="task-menu" data-tip="More">More</button><button type="button" data-act="run">Run now</button></div>';
  return pane().querySelector<HTMLButtonElement>('[data-act="task-menu"]')!;
}

describe("the focus after Escape", () => {
  it.each([
    ["its opener", false, false],
    ["the opener drawn again meanwhile", true, false],
    ["an opener disabled while the dialog loads", false, true],
  ])("goes back to %s", (_, redraw, disable) => {
    const opener = draw();
    opener.focus();
    if (disable) {
      noteOpener(opener);
      opener.disabled = true;
      // Where the webview's focus goes from a control disabled under it.
      document.getElementById("messages")!.focus();
    }
    showDialog(html`<h2>Delete?</h2><button type="button" data-act="ok">Delete</button>`);
    noteOpener(null);
    opener.disabled = false;
    expect(document.activeElement?.textContent).toBe("Delete");
    if (redraw) draw();
    escape();
    expect((document.getElementById("modal") as HTMLDialogElement).open).toBe(false);
    expect((document.activeElement as HTMLElement).dataset.act).toBe("task-menu");
    expect(document.activeElement!.isConnected).toBe(true);
  });

  it("from a stacked dialog goes back into the main one", () => {
    draw().focus();
    const body = showDialog(html`<h2>Review</h2><button type="button" data-act="save">Save</button>`);
    body.querySelector<HTMLButtonElement>('[data-act="save"]')!.focus();
    showDialog(html`<h2>Sure?</h2><button type="button">Yes</button>`, { stacked: true });
    escape("stackedModal");
    expect((document.activeElement as HTMLElement).dataset.act).toBe("save");
    escape();
    expect((document.activeElement as HTMLElement).dataset.act).toBe("task-menu");
  });
});

describe("a dialog's own listeners", () => {
  const open = (id: string) => (document.getElementById(id) as HTMLDialogElement).open;

  it("end when it is replaced or closed, and a later dialog's clicks reach only its own", () => {
    let first = 0;
    const a = showDialog(html`<h2>First</h2><button type="button" data-act="go">Go</button>`);
    a.addEventListener("click", () => first++);
    const aSignal = dialogSignal(a);
    const b = showDialog(html`<h2>Second</h2><button type="button" data-act="go">Go</button>`);
    expect(aSignal.aborted).toBe(true);
    const bSignal = dialogSignal(b);
    b.querySelector<HTMLElement>('[data-act="go"]')!.click();
    expect(first).toBe(0);
    closeDialog();
    expect(bSignal.aborted).toBe(true);
    const c = showDialog(html`<h2>Third</h2><button type="button" data-act="go">Go</button>`);
    c.querySelector<HTMLElement>('[data-act="go"]')!.click();
    expect(first).toBe(0);
    expect(document.getElementById("modalBody")).toBe(c);
  });

  it("a close asked for by a dialog that has gone closes nothing", () => {
    showDialog(html`<h2>Review</h2>`);
    const stale = showDialog(html`<h2>Sure?</h2><button type="button">Yes</button>`, { stacked: true });
    showDialog(html`<h2>Other</h2>`, { stacked: true });
    closeDialog(stale.querySelector("button"));
    expect([open("modal"), open("stackedModal")]).toEqual([true, true]);
  });
});
