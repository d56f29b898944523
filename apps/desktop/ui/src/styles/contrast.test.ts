// Text colours that carry meaning hold WCAG's 4.5:1 against the surfaces
// they are drawn on, in the light scheme and in the dark one.
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

const css = readFileSync(join(dirname(fileURLToPath(import.meta.url)), "tokens.css"), "utf8");

// The custom properties of the first block whose selector starts with `selector`.
function tokens(selector: string): Record<string, string> {
  const start = css.indexOf(`${selector} {`);
  const body = css.slice(css.indexOf("{", start) + 1, css.indexOf("}", start));
  const out: Record<string, string> = {};
  for (const m of body.matchAll(/--([\w-]+):\s*#([0-9a-fA-F]{6}|[0-9a-fA-F]{3})\b/g))
    out[m[1]] = "#" + (m[2].length === 3 ? [...m[2]].map((c) => c + c).join("") : m[2]);
  return out;
}

function luminance(hex: string): number {
  const [r, g, b] = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16) / 255).map((c) => (c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4));
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

function contrast(a: string, b: string): number {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

describe("tracked changes' colours", () => {
  const light = tokens(":root");
  const dark = { ...light, ...tokens(':root[data-scheme="dark"]') };
  it.each([
    ["light", light],
    ["dark", dark],
  ])("read at 4.5:1 or more on the %s card and page", (_, t) => {
    for (const ink of ["ins-ink", "del-ink"])
      for (const surface of ["card", "paper", "paper-2"]) {
        expect(t[ink], ink).toBeDefined();
        expect(contrast(t[ink], t[surface]), `${ink} on ${surface}`).toBeGreaterThanOrEqual(4.5);
      }
  });
});
