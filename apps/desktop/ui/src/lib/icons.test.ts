// Icons the style sheet draws: each set on the root as a CSS image of the
// very icon the package gives.
import { describe, expect, it } from "vitest";
import { ICONS, installIconImages } from "./icons";

describe("installIconImages", () => {
  it.each(["copy", "check"] as const)("--icon-%s is the %s icon as a CSS image", (name) => {
    installIconImages([name]);
    const value = document.documentElement.style.getPropertyValue(`--icon-${name}`);
    const m = /^url\("data:image\/svg\+xml,([^"]*)"\)$/.exec(value);
    expect(m).not.toBeNull();
    expect(decodeURIComponent(m![1])).toBe(ICONS[name].trim());
  });
});
