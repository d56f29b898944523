import { describe, expect, it } from "vitest";
import { byteOrder, filesInListOrder } from "./files";

describe("the Files panel's order", () => {
  it.each([
    {
      what: "a folder's files by name, whatever order the disk gave",
      files: ["Invoices.xlsx", "Outside note.txt", "Invoice summary.xlsx", "Letter to client.docx"],
      folders: [],
      want: ["Invoice summary.xlsx", "Invoices.xlsx", "Letter to client.docx", "Outside note.txt"],
    },
    {
      what: "the project's own files, then each linked folder's in the project's order",
      files: ["Shared/b.txt", "Archive/z.txt", "notes.txt", "Shared/a.txt", "Docs/x.txt", "Archive/a.txt"],
      folders: [{ name: "Shared" }, { name: "Archive" }],
      want: ["Docs/x.txt", "notes.txt", "Shared/a.txt", "Shared/b.txt", "Archive/a.txt", "Archive/z.txt"],
    },
    {
      what: "capitals before small letters, as the core sorts names",
      files: ["apple.txt", "Zebra.txt", "Apple.txt"],
      folders: [],
      want: ["Apple.txt", "Zebra.txt", "apple.txt"],
    },
  ])("$what", ({ files, folders, want }) => {
    expect(filesInListOrder(files, folders)).toEqual(want);
  });

  it("compares by UTF-8 bytes, not UTF-16 units", () => {
    // U+FF21 (three bytes) before U+1F600 (four bytes, a surrogate pair).
    expect(byteOrder("\uff21", "\u{1f600}")).toBeLessThan(0);
    expect(byteOrder("a", "ab")).toBeLessThan(0);
    expect(byteOrder("same", "same")).toBe(0);
  });
});
