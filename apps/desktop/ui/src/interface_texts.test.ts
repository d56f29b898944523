// Holds the interface's fixed sentences to the list in interface_texts.tsv:
// each must appear, character for character, in the source that draws it.
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const rows = readFileSync(join(root, "src/interface_texts.tsv"), "utf8")
  .split("\n")
  .filter((line) => line && !line.startsWith("#"))
  .map((line) => {
    const tab = line.indexOf("\t");
    return [line.slice(0, tab), line.slice(tab + 1)] as const;
  });

describe("the interface's sentences", () => {
  it.each(rows)("%s says %j", (file, sentence) => {
    expect(readFileSync(join(root, file), "utf8")).toContain(sentence);
  });
});
