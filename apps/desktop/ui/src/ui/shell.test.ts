// The shell offers no control that leads nowhere yet.
import { describe, expect, it } from "vitest";
import { shellMarkup } from "./shell";

describe("the shell as first drawn", () => {
  it.each([["checkUpdatesBtn", true], ["settingsBtn", false], ["newChat", false]])("%s hidden: %s", (id, hidden) => {
    document.body.innerHTML = shellMarkup().text;
    expect(document.getElementById(id)!.hidden).toBe(hidden);
  });

  // Without a project the panels have nothing to show.
  it("offers no panel before a project is open", () => {
    document.body.innerHTML = shellMarkup().text;
    const buttons = [...document.querySelectorAll<HTMLButtonElement>(".panel-toolbar [data-panel]")];
    expect(buttons.map((b) => b.dataset.panel)).toEqual(["files", "memory", "skills", "tasks", "browser"]);
    for (const b of buttons) expect(b.disabled).toBe(true);
  });

  // The badge only tells; it is no stop on the way to what can be done.
  it("the Demonstration badge is not a Tab stop, and says what it means to a screen reader", () => {
    document.body.innerHTML = shellMarkup().text;
    const badge = document.getElementById("demoBadge")!;
    expect(badge.hasAttribute("tabindex")).toBe(false);
    expect(badge.textContent).toBe("Demonstration");
    expect(document.getElementById(badge.getAttribute("aria-describedby")!)!.textContent).toContain("Nothing leaves it");
  });
});
