// The import check on small trees of sources, one fault (or none) each.
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { test } from "node:test";
import { check } from "./import_layers.mjs";

function faultsOf(files) {
  const src = mkdtempSync(join(tmpdir(), "import-layers-"));
  try {
    for (const [path, text] of Object.entries(files)) {
      mkdirSync(dirname(join(src, path)), { recursive: true });
      writeFileSync(join(src, path), text);
    }
    return check(src);
  } finally {
    rmSync(src, { recursive: true, force: true });
  }
}

const base = {
  "lib/html.ts": "export const html = 1;\n",
  "ui/dialog.ts": 'import { html } from "../lib/html";\nexport const dialog = html;\n',
  "app/core.ts": 'export { dialog } from "../ui/dialog";\nexport const invoke = 1;\n',
  "chat/cards.ts": 'import { invoke } from "../app/core";\nexport const cards = invoke;\n',
  "project/previews.ts": 'import { dialog } from "../ui/dialog";\nexport const previews = dialog;\n',
  "main.ts": 'import "./styles/app.css";\nimport { cards } from "./chat/cards";\nimport { previews } from "./project/previews";\n',
};

const cases = [
  ["a tree in layers", {}, []],
  ["a view importing another view", { "project/previews.ts": 'import { cards } from "../chat/cards";\n' }, ["project/previews.ts:1: import { cards } from \"../chat/cards\"\n  one view imports another"]],
  ["a widget importing the app layer", { "ui/menu.ts": '// Opens menus.\nimport {\n  invoke,\n} from "../app/core";\n' }, ["ui/menu.ts:2: import { invoke, } from \"../app/core\"\n  runs up the layers: widgets (ui/) imports app (app/)"]],
  ["a re-export running up", { "lib/text.ts": 'export { cards } from "../chat/cards";\n' }, ["lib/text.ts:1: export { cards } from \"../chat/cards\"\n  runs up the layers: lib (lib/) imports views (chat/)"]],
  ["a dynamic import running up", { "lib/text.ts": 'export const later = () => import("../app/core");\n' }, ['lib/text.ts:1: import("../app/core")\n  runs up the layers']],
  ["a type-only import running up", { "app/model.ts": 'import type { cards } from "../chat/cards";\nexport type C = typeof cards;\n' }, ['app/model.ts:1: import type { cards } from "../chat/cards"\n  runs up the layers: app (app/) imports views (chat/)']],
  ["imports in comments", { "lib/text.ts": '// import { cards } from "../chat/cards";\n/*\nimport "../app/core";\n*/\nexport const x = 1; // import("../app/core")\n' }, []],
  ["a folder in no layer", { "extra/thing.ts": "export const x = 1;\n" }, ["extra/thing.ts:1: extra/ is in no layer"]],
  ["an import of no source", { "lib/text.ts": 'import { gone } from "./gone";\n' }, ['lib/text.ts:1: import { gone } from "./gone"\n  resolves to no source']],
  [
    "a circle of type-only imports in one folder",
    { "chat/a.ts": 'import type { B } from "./b";\nexport type A = B;\n', "chat/b.ts": 'import type { A } from "./a";\nexport type B = A;\n' },
    ['an import circle:\n  chat/a.ts:1: import type { B } from "./b"\n  chat/b.ts:1: import type { A } from "./a"'],
  ],
  ["a module importing itself", { "lib/text.ts": 'import { t } from "./text";\nexport const t = 1;\n' }, ['an import circle:\n  lib/text.ts:1: import { t } from "./text"']],
];

for (const [name, change, want] of cases) {
  test(name, () => {
    const faults = faultsOf({ ...base, ...change });
    assert.equal(faults.length, want.length, faults.join("\n"));
    want.forEach((w, i) => assert.ok(faults[i].startsWith(w), `${faults[i]}\ndoes not start with\n${w}`));
  });
}
