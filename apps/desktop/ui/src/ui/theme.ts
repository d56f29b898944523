// The colour theme: light or dark set on the page, or none to follow the
// desktop (the shell brings the desktop's scheme into prefers-color-scheme).
import { invoke } from "../app/core";

export type Theme = "light" | "dark" | "system";

export function readTheme(v: unknown): Theme {
  return v === "light" || v === "dark" ? v : "system";
}

export function currentTheme(): Theme {
  return readTheme(document.documentElement.getAttribute("data-theme"));
}

export function applyTheme(theme: Theme): void {
  if (theme === "system") document.documentElement.removeAttribute("data-theme");
  else document.documentElement.setAttribute("data-theme", theme);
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
