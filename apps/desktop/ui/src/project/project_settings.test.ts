import { beforeEach, describe, expect, it } from "vitest";
import { setInvoke } from "../app/core";
import { freshPage } from "../chat/test_page";
import { closeDialog } from "../ui/dialog";
import { iconMatches, lookChange, openProjectSettings } from "./project_settings";

describe("project settings folders", () => {
  beforeEach(() => {
    freshPage();
    closeDialog();
    setInvoke(async <T,>(): Promise<T> => null as T);
  });
  it("say that removing a folder leaves the folder as it is", () => {
    openProjectSettings("p1", "folders");
    expect(document.querySelector("#modal #psFolders .note")!.textContent).toBe(
      "Removing a folder from the project never changes the folder or anything in it.",
    );
  });
});

describe("project look", () => {
  it("sends nothing for a colour while the icon is an uploaded image", () => {
    expect(lookChange({ icon: { kind: "image" }, color: "red" }, { color: "blue" })).toBeNull();
  });
  it("sends nothing when the look stays, and keeps the part not chosen", () => {
    expect(lookChange({ icon: null, color: null }, { icon: { kind: "initials" } })).toBeNull();
    expect(lookChange({ icon: { kind: "preset", name: "scale" }, color: "teal" }, { color: null })).toEqual({
      icon: { kind: "preset", name: "scale" },
      color: null,
    });
    expect(lookChange({ icon: null, color: "pink" }, { icon: { kind: "preset", name: "gavel" } })).toEqual({
      icon: { kind: "preset", name: "gavel" },
      color: "pink",
    });
  });
  it("an icon matches when every word is in its name or its group", () => {
    expect(iconMatches("piggy", "Money", "piggy-bank")).toBe(true);
    expect(iconMatches("money bank", "Money", "piggy-bank")).toBe(true);
    expect(iconMatches("bank legal", "Money", "piggy-bank")).toBe(false);
  });
});
