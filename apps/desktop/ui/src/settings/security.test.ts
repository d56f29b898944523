// Approvals & security: what each approval mode says it pauses is what the
// hooks pause.
import { beforeEach, describe, expect, it } from "vitest";
import { setInvoke } from "../app/core";
import { freshPage } from "../chat/test_page";
import { closeDialog } from "../ui/dialog";
import { openSettings } from "./settings";

const settle = async () => {
  for (let i = 0; i < 4; i++) await new Promise((r) => setTimeout(r, 0));
};

beforeEach(() => {
  freshPage();
  closeDialog();
  setInvoke(async <T,>(cmd: string): Promise<T> => (cmd === "security_status" ? ({ sandbox: true } as T) : (null as T)));
});

describe("How Quenmoor asks for approval", () => {
  it("Standard says new documents pause once the chat has read what the user didn't type", async () => {
    openSettings("security");
    await settle();
    const standard = document.querySelector('#modal input[value="standard"]')!.closest("label")!.textContent!;
    expect(standard).toContain(
      "New documents are created without a pause until the chat has read something you didn't type, such as a file, a web page or an email; from then on they pause too.",
    );
    expect(standard).not.toMatch(/created without a pause\.$/);
    closeDialog();
  });
});
