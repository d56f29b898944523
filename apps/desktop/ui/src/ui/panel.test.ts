import { beforeEach, describe, expect, it } from "vitest";
import { setInvoke } from "../app/core";
import { freshPage } from "../chat/test_page";
import { closeDialog } from "./dialog";
import { bindPanel, openPanel } from "./panel";

describe("files panel", () => {
  beforeEach(() => {
    freshPage();
    setInvoke(async <T,>(): Promise<T> => null as T);
    closeDialog();
    bindPanel();
  });

  it("Manage folders, in the project's scope, opens Project settings at its folders", () => {
    openPanel("files");
    document.querySelector<HTMLElement>('#filesPane [data-scope="project"]')!.click();
    expect(document.querySelector("#filesPane .meta")!.textContent).toContain("Only the project’s own folder");
    document.querySelector<HTMLElement>('#filesPane [data-act="manage-folders"]')!.click();
    expect(document.querySelector<HTMLDialogElement>("#modal")!.open).toBe(true);
    expect(document.querySelector("#modal #psFolders legend")!.textContent).toBe("Folders");
  });
});
