// Reads every import of the page's TypeScript sources and fails on one that
// runs up the layers, on one from a view into another view, and on any
// circle of imports, printing the lines at fault.
//
//   node import_layers.mjs [src folder]
//
// The layers, lowest first; a module imports its own folder and the layers
// below it. Views are peers: one reaches another through app/navigation.ts.
// An `import type` counts as any other: a module that names a higher one's
// types depends on it all the same.
import { existsSync, readFileSync, readdirSync, statSync } from "node:fs";
import { dirname, join, relative, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";

export const LAYERS = [
  { name: "lib", folders: ["lib"] },
  { name: "state", folders: ["state"] },
  { name: "widgets", folders: ["ui"] },
  { name: "app", folders: ["app"] },
  { name: "views", folders: ["chat", "sidebar", "project", "settings", "start", "tasks", "review", "browser"], peers: true },
  { name: "start", folders: ["."] },
];

// The folder a module belongs to: the first part of its path under src, or
// "." for the modules at the top.
function folderOf(path) {
  const parts = path.split("/");
  return parts.length > 1 ? parts[0] : ".";
}

function layerOf(path) {
  const folder = folderOf(path);
  const i = LAYERS.findIndex((l) => l.folders.includes(folder));
  return i < 0 ? null : { index: i, folder, peers: !!LAYERS[i].peers };
}

function walk(dir, out = []) {
  for (const name of readdirSync(dir).sort()) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) walk(p, out);
    else if (name.endsWith(".ts") && !name.endsWith(".test.ts") && !name.endsWith(".d.ts")) out.push(p);
  }
  return out;
}

// Every import and re-export of a source with its line and what it names.
// Comments are blanked first, keeping lines.
export function importsOf(text) {
  const code = text.replace(/\/\*[\s\S]*?\*\/|\/\/[^\n]*/g, (c) => c.replace(/[^\n]/g, " "));
  const found = [];
  const statement = /^[ \t]*(import|export)\b([^;"'`]*?)\bfrom\s*["']([^"']+)["']|^[ \t]*import\s*["']([^"']+)["']|\bimport\s*\(\s*["']([^"']+)["']\s*\)/gm;
  for (const m of code.matchAll(statement)) {
    const line = code.slice(0, m.index).split("\n").length + (m[0].match(/^\s*/)[0].split("\n").length - 1);
    const spec = m[3] ?? m[4] ?? m[5];
    found.push({ line, spec, text: m[0].replace(/\s+/g, " ").trim() });
  }
  return found;
}

function resolveSpec(src, from, spec) {
  if (!spec.startsWith(".")) return null;
  const base = resolve(dirname(from), spec);
  for (const p of [base, `${base}.ts`, join(base, "index.ts")]) {
    if (p.endsWith(".ts") && existsSync(p) && statSync(p).isFile()) return relative(src, p).split(sep).join("/");
  }
  return undefined;
}

export function check(src) {
  const files = walk(src).map((p) => relative(src, p).split(sep).join("/"));
  const texts = new Map(files.map((f) => [f, readFileSync(join(src, f), "utf8")]));
  const faults = [];
  const edges = new Map(files.map((f) => [f, []]));
  for (const f of files) {
    const from = layerOf(f);
    if (!from) faults.push(`${f}:1: ${folderOf(f)}/ is in no layer; give it one in import_layers.mjs`);
    for (const imp of importsOf(texts.get(f))) {
      const target = resolveSpec(src, join(src, f), imp.spec);
      if (target === null) continue;
      const where = `${f}:${imp.line}: ${imp.text}`;
      if (target === undefined) {
        if (!/\.(css|svg|png|woff2?)$/.test(imp.spec)) faults.push(`${where}\n  resolves to no source`);
        continue;
      }
      edges.get(f).push({ to: target, line: imp.line, text: imp.text });
      const to = layerOf(target);
      if (!from || !to) continue;
      if (to.index > from.index)
        faults.push(`${where}\n  runs up the layers: ${LAYERS[from.index].name} (${from.folder}/) imports ${LAYERS[to.index].name} (${to.folder}/)`);
      else if (to.index === from.index && from.peers && to.folder !== from.folder)
        faults.push(`${where}\n  one view imports another: ${from.folder}/ imports ${to.folder}/ (go through app/navigation.ts)`);
    }
  }
  for (const circle of circles(files, edges))
    faults.push(`an import circle:\n${circle.map(({ from, line, text }) => `  ${from}:${line}: ${text}`).join("\n")}`);
  return faults;
}

// The circles of the import graph, one for each group of modules that reach
// one another (Tarjan's components), each given as the imports that close it.
function circles(files, edges) {
  const index = new Map();
  const low = new Map();
  const stack = [];
  const onStack = new Set();
  const groups = [];
  let next = 0;
  const visit = (v) => {
    index.set(v, next);
    low.set(v, next++);
    stack.push(v);
    onStack.add(v);
    for (const { to } of edges.get(v)) {
      if (!index.has(to)) {
        visit(to);
        low.set(v, Math.min(low.get(v), low.get(to)));
      } else if (onStack.has(to)) low.set(v, Math.min(low.get(v), index.get(to)));
    }
    if (low.get(v) === index.get(v)) {
      const group = [];
      let w;
      do {
        w = stack.pop();
        onStack.delete(w);
        group.push(w);
      } while (w !== v);
      if (group.length > 1 || edges.get(v).some((e) => e.to === v)) groups.push(new Set(group));
    }
  };
  for (const f of files) if (!index.has(f)) visit(f);
  // A shortest way round from the group's first module back to itself.
  return groups.map((group) => {
    const start = [...group].sort()[0];
    const back = new Map([[start, null]]);
    const queue = [start];
    let closing = null;
    while (queue.length && !closing) {
      const v = queue.shift();
      for (const e of edges.get(v)) {
        if (!group.has(e.to)) continue;
        if (e.to === start) {
          closing = { from: v, line: e.line, text: e.text };
          break;
        }
        if (!back.has(e.to)) {
          back.set(e.to, { from: v, line: e.line, text: e.text });
          queue.push(e.to);
        }
      }
    }
    const path = [closing];
    for (let v = closing.from; back.get(v); v = back.get(v).from) path.unshift(back.get(v));
    return path;
  });
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const src = resolve(process.argv[2] ?? join(dirname(fileURLToPath(import.meta.url)), "src"));
  const faults = check(src);
  if (faults.length) {
    console.error(faults.join("\n"));
    console.error(`${faults.length} import fault${faults.length === 1 ? "" : "s"} under ${src}`);
    process.exit(1);
  }
  console.log(`The imports under ${src} keep their layers, without a circle.`);
}
