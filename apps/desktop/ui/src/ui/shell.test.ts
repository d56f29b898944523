// The shell offers no control that leads nowhere yet.
import { describe, expect, it } from "vitest";
import { shellMarkup } from "./shell";

describe("the shell as first drawn", () => {
  it.each([["checkUpdatesBtn", true], ["settingsBtn", false], ["newChat", false]])("%s hidden: %s", (id, hidden) => {
    document.body.innerHTML = shellMarkup().text;
    expect(document.getElementById(id)!.hidden).toBe(hidden);
  });
});
