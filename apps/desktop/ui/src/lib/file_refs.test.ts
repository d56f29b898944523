// The files a chat refers to: what is taken from its records and text, and
// which project files that names.
import { describe, expect, it } from "vitest";
import { chatFiles, filesInText, normaliseRef, refsOfRecord } from "./file_refs";

const ROOT = "/home/u/Quenmoor/Acme";
const FOLDERS = [{ name: "Letters", path: "/home/u/Documents/Letters" }];
const FILES = ["Budget.xlsx", "notes/Budget.xlsx", "Letters/Reply to Chen.docx", "report.pdf", "drafts/plan.md"];

describe("references", () => {
  it("are trimmed, take forward slashes, and lose file:// and ./ but not the internal folder", () => {
    const cases: [string, string | null][] = [
      ["  report.pdf ", "report.pdf"],
      ["drafts\\plan.md", "drafts/plan.md"],
      ["FILE:///home/u/Quenmoor/Acme/report.pdf", "/home/u/Quenmoor/Acme/report.pdf"],
      ["././report.pdf", "report.pdf"],
      [".quenmoor/memory.md", null],
      ["notes/.quenmoor/x", null],
      ["   ", null],
    ];
    for (const [ref, want] of cases) expect(normaliseRef(ref), ref).toBe(want);
  });

  it("come from the named keys of a record's fields, nested, in any case", () => {
    expect(refsOfRecord({ type: "tool_call", name: "x", args: { Path: "a.txt", nested: [{ FILENAME: "b.txt" }, { other: "c.txt" }], file: 7 } })).toEqual(["a.txt", "b.txt"]);
    expect(refsOfRecord({ type: "tool_result", provenance: [{ path: "/home/u/Documents/Letters/x.pdf" }], content: { attachment: ["d.txt", "e.txt"] } })).toEqual([
      "/home/u/Documents/Letters/x.pdf",
      "d.txt",
      "e.txt",
    ]);
    expect(refsOfRecord({ type: "approval_requested", preview: { path: "draft.docx" } })).toEqual(["draft.docx"]);
    expect(refsOfRecord({ type: "file_written", path: "out.pdf", bytes: 1 })).toEqual(["out.pdf"]);
    expect(refsOfRecord({ type: "user_message", text: "report.pdf", attachments: [{ path: "Pasted image.png" }] })).toEqual(["Pasted image.png"]);
    expect(refsOfRecord({ type: "assistant_text", text: "path: a.txt" })).toEqual([]);
  });

  it("stop at a depth and a count, whatever a tool's arguments hold", () => {
    let deep: unknown = { path: "deep.txt" };
    for (let i = 0; i < 100; i++) deep = { next: deep };
    expect(refsOfRecord({ type: "tool_call", args: deep })).toEqual([]);
    const many = { path: Array.from({ length: 5000 }, (_, i) => `f${i}`) };
    expect(refsOfRecord({ type: "tool_call", args: many }).length).toBe(1000);
  });
});

describe("the chat's files", () => {
  const cases: { refs: string[]; files: string[] }[] = [
    { refs: ["report.pdf"], files: ["report.pdf"] },
    { refs: ["REPORT.PDF"], files: ["report.pdf"] },
    { refs: ["/home/u/Quenmoor/Acme/drafts/plan.md"], files: ["drafts/plan.md"] },
    { refs: ["/home/u/Documents/Letters/Reply to Chen.docx"], files: ["Letters/Reply to Chen.docx"] },
    { refs: ["/elsewhere/report.pdf"], files: [] },
    { refs: ["some/deeper/drafts/plan.md"], files: ["drafts/plan.md"] },
    // A bare name counts only when one project file has it.
    { refs: ["plan.md"], files: ["drafts/plan.md"] },
    { refs: ["Budget.xlsx"], files: ["Budget.xlsx"] },
    { refs: ["budget.xlsx"], files: ["Budget.xlsx"] },
    { refs: ["xreport.pdf"], files: [] },
  ];
  for (const c of cases) it(`for ${c.refs.join(", ")}`, () => expect(chatFiles(FILES, c.refs, ROOT, FOLDERS)).toEqual(c.files));

  it("include the files a text names by path or base name", () => {
    expect(filesInText("See Report.PDF and drafts/PLAN.md", FILES)).toEqual(["report.pdf", "drafts/plan.md"]);
    expect(filesInText("", FILES)).toEqual([]);
  });
});
