import { describe, expect, it } from "vitest";
import type { Attachment } from "../state/drafts";
import { addAttachments, slashEntries, tooManyImages } from "./composer";

const file = (path: string): Attachment => ({ path, sha256: path, bytes: 10, copied: false });

describe("attachments", () => {
  it("twelve images dropped at once add ten and say two were not added", () => {
    const pending: Attachment[] = [];
    const left = addAttachments(pending, Array.from({ length: 12 }, (_, i) => file(`p${i}.PNG`)));
    expect(pending.length).toBe(10);
    expect(left).toBe(2);
    expect(tooManyImages(left)).toBe("One message can show 10 images at most, so 2 weren't added. Send these first, then attach the rest.");
    expect(tooManyImages(1)).toContain("so one wasn't added.");
  });

  it("a file already pending adds nothing, and other files are not counted as images", () => {
    const pending = [file("a.pdf")];
    expect(addAttachments(pending, [file("a.pdf"), file("b.docx"), file("c.heic")])).toBe(0);
    expect(pending.map((p) => p.path)).toEqual(["a.pdf", "b.docx", "c.heic"]);
  });
});

describe("slash list", () => {
  const skills = [
    { name: "skill-creator", description: "", hint: "" },
    { name: "summarise", description: "", hint: "<file>" },
  ];
  it("shows for a slash and lower-case letters, digits and hyphens only", () => {
    expect(slashEntries("/", skills)!.map((s) => s.name)).toEqual(["skill-creator", "summarise"]);
    expect(slashEntries("  /su", skills)!.map((s) => s.name)).toEqual(["summarise"]);
    expect(slashEntries("/Su", skills)).toBeNull();
    expect(slashEntries("/su x", skills)).toBeNull();
    expect(slashEntries("hello /su", skills)).toBeNull();
  });
});
