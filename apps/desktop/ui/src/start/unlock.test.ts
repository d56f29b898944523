import { beforeEach, describe, expect, it } from "vitest";
import { core } from "./test_core";
import { storeGate } from "./unlock";

const settle = () => new Promise((r) => setTimeout(r, 0));
const section = () => document.getElementById("unlock")!;
const click = async (act: string) => {
  (section().querySelector(`[data-act="${act}"]`) as HTMLElement).click();
  await settle();
  await settle();
};

beforeEach(() => {
  document.body.innerHTML = '<div class="shell" id="shell"></div>';
});

describe("store gate", () => {
  it("returns at once for a ready store", async () => {
    core({ store_status: [{ state: "ready" }] });
    await storeGate();
    expect(document.getElementById("unlock")).toBeNull();
  });

  it("a ready store with a moved-aside folder shows only the moved view, whose Continue ends the gate", async () => {
    const calls = core({ store_status: [{ state: "ready", moved_aside: "/d/Moved aside" }], store_dismiss_moved_aside: [null] });
    const gate = storeGate();
    await settle();
    expect(section().textContent).toContain("Your earlier chats were moved aside");
    expect((document.getElementById("shell") as HTMLElement & { inert: boolean }).inert).toBe(true);
    await click("continue");
    await gate;
    expect(document.getElementById("unlock")).toBeNull();
    expect(calls.map((c) => c.cmd)).toEqual(["store_status", "store_dismiss_moved_aside"]);
  });

  it("a refused key stays with the error, and Back forgets it", async () => {
    core({
      store_status: [{ state: "locked", reason: "key_missing", path: "/d/Tolvane Co/events.db" }],
      store_restore: [new Error("That recovery key doesn't open these chats.")],
    });
    void storeGate();
    await settle();
    expect(section().textContent).toContain("the key that unlocks them is missing from your desktop keyring");
    expect(section().textContent).toContain("/d/Tolvane Co/Moved aside");
    await click("to-restore");
    const input = section().querySelector<HTMLInputElement>("#recoveryKey")!;
    input.value = "qm1-abcd";
    input.dispatchEvent(new Event("input"));
    await click("restore");
    expect(section().querySelector<HTMLInputElement>("#recoveryKey")!.value).toBe("QM1-ABCD");
    expect(section().querySelector(".alert")!.textContent).toBe("That recovery key doesn't open these chats.");
    await click("back");
    await click("to-restore");
    expect(section().querySelector<HTMLInputElement>("#recoveryKey")!.value).toBe("");
  });

  it("an empty key asks for one without calling the core", async () => {
    const calls = core({ store_status: [{ state: "locked", reason: "wrong_key", path: null }] });
    void storeGate();
    await settle();
    await click("to-restore");
    await click("restore");
    expect(section().querySelector(".alert")!.textContent).toBe("Enter your recovery key.");
    expect(calls.some((c) => c.cmd === "store_restore")).toBe(false);
  });

  it("Try again with the same failed kind says so; a different kind shows its text and no error", async () => {
    core({
      store_status: [
        { state: "failed", kind: "corrupt", message: "file is not a database", path: "/d/x.db", start_fresh: false },
        { state: "failed", kind: "corrupt", message: "file is not a database", path: "/d/x.db", start_fresh: false },
        { state: "failed", kind: "disk_full", message: "no space", path: "/d/x.db", start_fresh: false },
      ],
    });
    void storeGate();
    await settle();
    expect(section().querySelector('[data-act="to-fresh"]')).toBeNull();
    expect(section().querySelector('[data-act="to-restore"]')).toBeNull();
    expect(section().textContent).toContain("What went wrong: corrupt. file is not a database.");
    await click("retry");
    expect(section().querySelector(".alert")!.textContent).toBe("Still can't open your chats.");
    await click("retry");
    expect(section().querySelector(".alert")).toBeNull();
    expect(section().textContent).toContain("this computer is out of disk space");
  });

  it("a copy open in another session is said in its own words, and Try again opens the chats once it has quit", async () => {
    core({
      store_status: [
        { state: "failed", kind: "already_open", message: "Quenmoor is already open in another session", path: "/d/x.db", start_fresh: false },
        { state: "ready" },
      ],
    });
    const gate = storeGate();
    await settle();
    expect(section().querySelector("h2")!.textContent).toBe("Quenmoor is already open in another session");
    expect(section().textContent).not.toContain("What went wrong");
    expect(section().querySelector('[data-act="to-fresh"]')).toBeNull();
    await click("retry");
    await gate;
    expect(document.getElementById("unlock")).toBeNull();
  });
});
