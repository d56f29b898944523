import { describe, expect, it } from "vitest";
import type { Attachment } from "../state/drafts";
import { readTasks } from "../state/tasks";
import { addAttachments, slashEntries, slashTasks, tooManyImages } from "./composer";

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

describe("the slash list's tasks", () => {
  const t = (task_id: string, name: string, project_id: string, extra: Record<string, unknown> = {}) => ({ task_id, name, project_id, kind: "prompt", prompt: "p", ...extra });
  const tasks = readTasks([
    t("a", "Morning inbox — triage!", "p1"),
    t("b", "Weekly report", "p1"),
    t("c", "Release notes", "p9", { shared: true }),
    t("d", "Refresh sales", "p1", { kind: "dashboard_refresh" }),
    t("e", "Reconcile", "p9"),
    t("f", "!!!", "p1"),
  ]);
  it.each([
    ["/", ["a", "b", "c"]],
    ["/re", ["b", "c"]],
    ["/tri", ["a"]],
    ["/morning-inbox-triage", ["a"]],
    ["/x", []],
    ["/re now", []],
  ])("%s lists %j", (text, ids) => expect(slashTasks(text, tasks, "p1").map((x) => x.task_id)).toEqual(ids));
});
