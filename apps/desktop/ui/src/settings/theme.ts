// The colour theme: light or dark chosen on the page, or none to follow the
// desktop (the shell brings the desktop's scheme into prefers-color-scheme).
// The scheme on screen is marked on the root as data-scheme, so that the
// style sheet states the dark tokens once for both ways of getting there.
import { invoke } from "../app/core";

export type Theme = "light" | "dark" | "system";

export function readTheme(v: unknown): Theme {
  return v === "light" || v === "dark" ? v : "system";
}

export function currentTheme(): Theme {
  return readTheme(document.documentElement.getAttribute("data-theme"));
}

function desktopPrefersDark(): MediaQueryList | null {
  return typeof window.matchMedia === "function" ? window.matchMedia("(prefers-color-scheme: dark)") : null;
}

// The scheme shown for a theme: the choice itself, or the desktop's.
export function shownScheme(theme: Theme): "light" | "dark" {
  if (theme !== "system") return theme;
  return desktopPrefersDark()?.matches ? "dark" : "light";
}

function markScheme(): void {
  document.documentElement.setAttribute("data-scheme", shownScheme(currentTheme()));
}

// Keeps the mark in step with the desktop while the page lives.
export function followDesktopScheme(): void {
  desktopPrefersDark()?.addEventListener("change", markScheme);
  markScheme();
}

export function applyTheme(theme: Theme): void {
  if (theme === "system") document.documentElement.removeAttribute("data-theme");
  else document.documentElement.setAttribute("data-theme", theme);
  markScheme();
  try {
    localStorage.setItem("settings.appearance", theme);
  } catch {
    // Storage may be unavailable; the store keeps the setting anyway.
  }
  void invoke("core:window|set_theme", { theme: theme === "system" ? null : theme }).catch(() => {});
}

export function themeFromLocal(): Theme {
  try {
    return readTheme(localStorage.getItem("settings.appearance"));
  } catch {
    return "system";
  }
}
