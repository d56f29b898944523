// The scheme mark on the root: the page's choice, else the desktop's, and
// the desktop's changes followed as they come.
import { beforeEach, describe, expect, it } from "vitest";
import { setInvoke } from "../app/core";
import { applyTheme, followDesktopScheme } from "./theme";

// A desktop whose prefers-color-scheme the test flips.
function fakeDesktop(dark: boolean) {
  const listeners: (() => void)[] = [];
  const query = {
    get matches() {
      return dark;
    },
    addEventListener: (_: string, fn: () => void) => listeners.push(fn),
  };
  window.matchMedia = (() => query) as unknown as typeof window.matchMedia;
  return {
    set(next: boolean) {
      dark = next;
      listeners.forEach((fn) => fn());
    },
  };
}

const scheme = () => document.documentElement.getAttribute("data-scheme");

describe("colour scheme", () => {
  let calls: unknown[] = [];
  beforeEach(() => {
    calls = [];
    setInvoke(async (command, args) => {
      calls.push([command, args]);
      return null as never;
    });
    document.documentElement.removeAttribute("data-theme");
    document.documentElement.removeAttribute("data-scheme");
  });

  it("follows the desktop while the theme is System", () => {
    const desktop = fakeDesktop(true);
    applyTheme("system");
    followDesktopScheme();
    expect(scheme()).toBe("dark");
    desktop.set(false);
    expect(scheme()).toBe("light");
    desktop.set(true);
    expect(scheme()).toBe("dark");
    expect(calls).toContainEqual(["core:window|set_theme", { theme: null }]);
  });

  it("keeps the page's choice whatever the desktop does, and follows again after System", () => {
    const desktop = fakeDesktop(true);
    followDesktopScheme();
    applyTheme("light");
    expect(scheme()).toBe("light");
    expect(document.documentElement.getAttribute("data-theme")).toBe("light");
    desktop.set(true);
    expect(scheme()).toBe("light");
    applyTheme("dark");
    desktop.set(false);
    expect(scheme()).toBe("dark");
    applyTheme("system");
    expect(scheme()).toBe("light");
    expect(calls).toContainEqual(["core:window|set_theme", { theme: "dark" }]);
  });
});
