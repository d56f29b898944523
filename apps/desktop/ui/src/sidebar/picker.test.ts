// The new-chat picker names each project's folder as the user knows it.
import { afterEach, describe, expect, it } from "vitest";
import { freshPage } from "../chat/test_page";
import { setHomeFolder } from "../lib/text";
import { openPicker } from "./search";

describe("the new-chat picker", () => {
  afterEach(() => {
    setHomeFolder(null);
    document.getElementById("picker")?.remove();
  });
  it.each([
    ["/home/u", "~/Quenmoor/Acme"],
    ["/home/other", "/home/u/Quenmoor/Acme"],
  ])("with the home folder %s shows the project's folder as %s", (home, shown) => {
    freshPage();
    setHomeFolder(home);
    openPicker(document.body);
    expect(document.querySelector("#pickerList .result .meta")!.textContent).toBe(shown);
  });
});
