// What kind of project file a path names, from its project-relative form
// ("/" separators): images, documents the page can preview, dashboards.

const IMAGE = /\.(png|jpe?g|webp|gif|heic|heif)$/i;
const DASHBOARD = /^dashboards\/([a-z0-9](?:[a-z0-9-]{0,62}[a-z0-9])?)\/(dashboard\.html|data\.json|schema\.json|recipe\.json|transform\.py)$/;

export const isImage = (path: string): boolean => IMAGE.test(path);
export const isPdf = (path: string): boolean => /\.pdf$/i.test(path);
export const isHtmlPage = (path: string): boolean => /\.html?$/i.test(path);
export const isWordDocument = (path: string): boolean => /\.docx$/i.test(path);

// The dashboard a path belongs to ("dashboards/<name>"), or null.
export function dashboardFolder(path: string): string | null {
  const m = DASHBOARD.exec(path);
  return m ? `dashboards/${m[1]}` : null;
}

export function dashboardName(path: string): string | null {
  const m = DASHBOARD.exec(path);
  return m ? m[1] : null;
}

export function isPreviewable(path: string): boolean {
  return isImage(path) || isPdf(path) || isHtmlPage(path) || isWordDocument(path) || dashboardFolder(path) !== null;
}

// The kinds the page previews itself. Every file of a dashboard opens the
// dashboard's own preview (its page is its dashboard's, not an HTML page of
// its own).
export function canPreview(path: string): boolean {
  return isPreviewable(path);
}

// A path as the project names it: an absolute path inside a linked folder
// becomes "<folder name>/<rest>", one inside the project folder its relative
// path; an absolute path elsewhere is not the project's (null). Relative
// paths are already the project's.
export function projectRelative(path: string, root: string, folders: { name: string; path: string }[]): string | null {
  if (!path.startsWith("/")) return path;
  const inside = (base: string) => {
    const b = base.replace(/\/$/, "");
    return b && path.startsWith(b + "/") ? path.slice(b.length + 1) : null;
  };
  for (const f of folders) {
    const rest = inside(f.path);
    if (rest !== null) return `${f.name}/${rest}`;
  }
  return inside(root);
}

// The linked folder a project path lies in, by its first component.
export function linkedFolderOf(path: string, folders: { name: string }[]): string | null {
  const first = path.split("/")[0];
  return path.includes("/") ? (folders.find((f) => f.name === first)?.name ?? null) : null;
}

// Two texts in the order of their UTF-8 bytes, as the core sorts names:
// neither locale-aware nor blind to case. (UTF-16 units would put a
// character past U+FFFF before one from U+E000 to U+FFFF.)
export function byteOrder(a: string, b: string): number {
  const x = Array.from(a);
  const y = Array.from(b);
  for (let i = 0; i < x.length && i < y.length; i++) {
    const d = x[i].codePointAt(0)! - y[i].codePointAt(0)!;
    if (d) return d;
  }
  return x.length - y.length;
}

// The project's files as the Files panel lists them: the project's own
// folder first, then each linked folder in the project's order (the order
// the core walks them in), and each folder's files by name; the core gives
// each folder's files in the order the file system lists them.
export function filesInListOrder(files: string[], folders: { name: string }[]): string[] {
  const folderOf = (path: string) => folders.findIndex((f) => path.startsWith(`${f.name}/`)) + 1;
  return files
    .map((path) => ({ path, at: folderOf(path) }))
    .sort((a, b) => a.at - b.at || byteOrder(a.path, b.path))
    .map((p) => p.path);
}
