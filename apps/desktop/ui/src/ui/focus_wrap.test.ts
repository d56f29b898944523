// Tab past the last control comes round to the first (and Shift+Tab back),
// never to a stop on the page itself that shows no ring.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { html } from "../lib/html";
import { closeDialog, showDialog } from "./dialog";
import { bindFocusWrap, tabStops } from "./focus_wrap";
import { shellMarkup } from "./shell";

let bound: AbortController;
beforeEach(() => {
  document.body.innerHTML = shellMarkup().text;
  closeDialog();
  bound = new AbortController();
  bindFocusWrap(bound.signal);
});
afterEach(() => bound.abort());

function tab(shift = false): boolean {
  const e = new KeyboardEvent("keydown", { key: "Tab", shiftKey: shift, bubbles: true, cancelable: true });
  (document.activeElement ?? document.body).dispatchEvent(e);
  return e.defaultPrevented;
}

describe("the Tab order", () => {
  it("wraps from the page's last control to its first, and back with Shift", () => {
    const stops = tabStops(document.body);
    expect(stops.length).toBeGreaterThan(2);
    stops[stops.length - 1].focus();
    expect(tab()).toBe(true);
    expect(document.activeElement).toBe(stops[0]);
    expect(tab(true)).toBe(true);
    expect(document.activeElement).toBe(stops[stops.length - 1]);
    // In between, the page's own order holds.
    stops[1].focus();
    expect(tab()).toBe(false);
  });

  it("inside a dialog, wraps among the dialog's own controls", () => {
    showDialog(html`<h2>Rename</h2><input name="title" /><label><input type="radio" name="a" value="1" checked /></label><label><input type="radio" name="a" value="2" /></label><button type="button">Rename</button>`);
    const modal = document.getElementById("modal")!;
    const stops = tabStops(modal);
    const name = (s: HTMLElement) => s.getAttribute("aria-label") ?? (s.getAttribute("name") ? `${s.getAttribute("name")}${s.getAttribute("value") ?? ""}` : s.textContent!.trim());
    // The group of radios is one stop, at its checked radio.
    expect(stops.map(name)).toEqual(["Close", "title", "a1", "Rename"]);
    stops[stops.length - 1].focus();
    tab();
    expect(document.activeElement).toBe(stops[0]);
    expect(modal.contains(document.activeElement)).toBe(true);
  });
});
