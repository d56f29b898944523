// What a dialog costs to draw: this webview blurs a box's shadow through
// buffers the size of the box, kept in the web process after the dialog
// closes, so a window-sized dialog has no blurred shadow. The page's own
// style sheets, on dialogs as shown.
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { beforeAll, expect, it } from "vitest";
import { html } from "../lib/html";
import { closeDialog, showDialog, type DialogOptions } from "./dialog";
import { shellMarkup } from "./shell";

const styles = join(dirname(fileURLToPath(import.meta.url)), "../styles");

beforeAll(() => {
  const sheet = document.createElement("style");
  sheet.textContent = ["tokens.css", "app.css"].map((f) => readFileSync(join(styles, f), "utf8")).join("\n");
  document.head.appendChild(sheet);
  document.body.innerHTML = shellMarkup().text;
});

// The blur radius of each of the box's shadows (0 for a line or none).
function blurs(shadow: string): number[] {
  if (shadow === "none") return [];
  return shadow.split(/,(?![^(]*\))/).map((s) => {
    const lengths = s
      .replace(/rgba?\([^)]*\)|#\w+/g, "")
      .split(/\s+/)
      .filter((t) => /^-?[\d.]+(px)?$/.test(t));
    return lengths.length > 2 ? parseFloat(lengths[2]) : 0;
  });
}

it.each<[string, "no" | "a", DialogOptions]>([
  ["a file's preview, window-sized", "no", { size: "full", className: "preview-dialog" }],
  ["a Word review, window-sized", "no", { size: "full", className: "preview-dialog review-dialog" }],
  ["a question, small", "a", { size: "sm" }],
  ["a form, the usual size", "a", {}],
])("%s: %s blurred shadow", (_, blurred, opts) => {
  showDialog(html`<h2>Title</h2>`, opts);
  const shadow = getComputedStyle(document.getElementById("modal")!).boxShadow;
  expect(blurs(shadow).some((b) => b > 0), shadow).toBe(blurred === "a");
  closeDialog();
});
