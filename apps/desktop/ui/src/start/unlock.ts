// The store gate: until the encrypted store can be used, a full-window screen
// says why and offers the ways forward.
import { invoke } from "../app/core";
import { html, raw, type SafeHtml } from "../lib/html";
import { failureText } from "../lib/text";

const KEYCHAIN = "your desktop keyring";

export interface StoreStatus {
  state: "ready" | "locked" | "failed";
  moved_aside?: string | null;
  reason?: string;
  path?: string | null;
  kind?: string;
  message?: string;
  start_fresh?: boolean;
}

export function readStatus(v: unknown): StoreStatus {
  if (!v || typeof v !== "object") throw new Error("The store's status came back in a form Quenmoor can't read.");
  const s = v as Record<string, unknown>;
  if (s.state !== "ready" && s.state !== "locked" && s.state !== "failed")
    throw new Error("The store's status came back in a form Quenmoor can't read.");
  const t = (x: unknown) => (typeof x === "string" ? x : undefined);
  return {
    state: s.state,
    moved_aside: t(s.moved_aside) ?? null,
    reason: t(s.reason),
    path: t(s.path) ?? null,
    kind: t(s.kind),
    message: t(s.message),
    start_fresh: s.start_fresh === true,
  };
}

export function movedFolder(path: string | null | undefined): string {
  if (!path) return "the Moved aside folder beside your chats";
  const i = path.lastIndexOf("/");
  return `${i >= 0 ? path.slice(0, i) : path}/Moved aside`;
}

const KIND_TEXT: Record<string, string> = {
  corrupt: "the file that holds them is damaged. That can happen after a disk error, a crash while saving, or a copy or sync tool that cut the file short.",
  not_a_database: "the file that holds them isn't a Quenmoor database any more.",
  keychain: `Quenmoor couldn't read its key from ${KEYCHAIN}. If ${KEYCHAIN} asked whether Quenmoor may use its key, choose Always Allow, then try again.`,
  busy: "another copy of Quenmoor, or its command-line tool, is using them. Close it, then try again.",
  locked: "another copy of Quenmoor, or its command-line tool, is using them. Close it, then try again.",
  disk_full: "this computer is out of disk space. Free some space, then try again.",
  read_only: "the folder that holds them can't be written to. Check its permissions, then try again.",
  permission_denied: "the folder that holds them can't be written to. Check its permissions, then try again.",
  split_aside: "Start fresh moved some of the files that hold them, but couldn't put them all back, so they are now in two folders. Quit Quenmoor, move each file named below back into one folder, then open Quenmoor again.",
};

function kindText(s: StoreStatus): string {
  const k = s.kind ?? "";
  if (KIND_TEXT[k]) return KIND_TEXT[k];
  return s.start_fresh
    ? "this version of Quenmoor can't read or update the file that holds them."
    : "something went wrong. Try again, and if it keeps happening, restart your computer.";
}

type View = "locked" | "restore" | "fresh" | "moved";

// Resolves once the store is usable.
export async function storeGate(): Promise<void> {
  const first = readStatus(await invoke("store_status"));
  if (first.state === "ready" && !first.moved_aside) return;
  const shell = document.getElementById("shell")!;
  shell.inert = true;
  const section = document.createElement("section");
  section.id = "unlock";
  section.className = "unlock";
  section.setAttribute("aria-label", "Quenmoor can't unlock your chats");
  document.body.appendChild(section);
  let status = first;
  let view: View = first.state === "ready" ? "moved" : "locked";
  let busy: string | null = null;
  let error: string | null = null;
  let key = "";
  return new Promise<void>((done) => {
    const finish = () => {
      section.remove();
      shell.inert = false;
      done();
    };
    const draw = () => {
      const folder = movedFolder(status.path);
      const dis = busy ? raw("disabled") : "";
      const spin = (act: string, text: string, busyText: string, cls = "primary") =>
        html`<button type="button" class="button ${cls}" data-act="${act}" ${dis}>${busy === act ? html`<span class="spinner" aria-hidden="true"></span>${busyText}` : text}</button>`;
      let body: SafeHtml;
      if (view === "moved") {
        body = html`<h2>Your earlier chats were moved aside</h2>
          <p>Quenmoor found chats saved by a version before 0.8.0, which didn't encrypt them. This version doesn't carry them over, so it starts with no chats.</p>
          <p>The old files aren't deleted. They are in ${status.moved_aside ?? folder}, still unencrypted, so anyone who can read your files can read them. Delete that folder when you no longer need them.</p>
          ${error ? html`<p class="alert" role="alert">${error}</p>` : ""}
          <div class="unlock-actions">${spin("continue", "Continue", "Continuing…")}</div>`;
      } else if (view === "restore") {
        body = html`<h2>Restore with your recovery key</h2>
          <p>Enter the recovery key you saved from Quenmoor's Settings. It starts with QM1 and opens your chats and project memory on this computer.</p>
          <label class="field"><span class="field-label">Recovery key</span><input id="recoveryKey" placeholder="QM1-XXXX-XXXX-…" autocomplete="off" autocapitalize="characters" spellcheck="false" value="${key}" ${dis} /></label>
          ${error ? html`<p class="alert" role="alert">${error}</p>` : ""}
          <div class="unlock-actions">${spin("restore", "Restore", "Restoring…")}<button type="button" class="link-button" data-act="back" ${dis}>Back</button></div>`;
      } else if (view === "fresh") {
        body = html`<h2>Start fresh?</h2>
          <p>Quenmoor will move your chats database, still encrypted, to ${folder}, and open with no chats or settings. Nothing is deleted.</p>
          ${status.state === "locked" ? html`<p>If you saved a recovery key, go back and restore with it instead: that keeps your chats.</p>` : ""}
          ${error ? html`<p class="alert" role="alert">${error}</p>` : ""}
          <div class="unlock-actions">${spin("fresh", "Move aside and start fresh", "Starting fresh…", "danger")}<button type="button" class="link-button" data-act="back" ${dis}>Back</button></div>`;
      } else if (status.state === "failed" && status.kind === "already_open") {
        // Not a fault of the chats: another login of this user has them open.
        body = html`<h2>Quenmoor is already open in another session</h2>
          <p>Another login on this computer is using your chats, and two copies of Quenmoor writing them at once would mix up their replies. Quit Quenmoor there, then choose Try again.</p>
          ${error ? html`<p class="alert" role="alert">${error}</p>` : ""}
          <div class="unlock-actions">${spin("retry", "Try again", "Try again")}</div>`;
      } else {
        const failed = status.state === "failed";
        const what = failed
          ? html`<p>Quenmoor couldn't open your chats: ${kindText(status)}</p>
              <p>What went wrong: <code>${status.kind ?? "unknown"}</code>. ${(status.message ?? "").replace(/([^.!?])$/, "$1.")}</p>
              ${status.start_fresh ? html`<p>Start fresh opens Quenmoor with no chats or settings. Your old chats aren't deleted: Quenmoor moves them, still encrypted, to ${folder}, where they stay in case the file can be repaired.</p>` : ""}`
          : html`<p>Your chats are saved encrypted on this computer, but ${status.reason === "key_missing"
              ? `the key that unlocks them is missing from ${KEYCHAIN}. That happens when the keychain is reset, on a new computer, or when Quenmoor's data is copied to another computer.`
              : `the key in ${KEYCHAIN} doesn't unlock them.`}</p>
              <p>If you saved a recovery key from Settings, choose Restore with recovery key. If you can restore ${KEYCHAIN} from a backup instead, do that and choose Try again.</p>
              <p>Start fresh opens Quenmoor with no chats or settings. Your old chats aren't deleted: they move, still encrypted, to ${folder}, in case the key turns up.</p>`;
        const fresh = !failed || status.start_fresh;
        body = html`<h2>${failed ? "Quenmoor can't open your chats" : "Quenmoor can't unlock your chats"}</h2>${what}
          ${error ? html`<p class="alert" role="alert">${error}</p>` : ""}
          <div class="unlock-actions">
            ${!failed ? html`<button type="button" class="button primary" data-act="to-restore" ${dis}>Restore with recovery key</button>` : ""}
            ${fresh ? html`<button type="button" class="button ${failed ? "primary" : ""}" data-act="to-fresh" ${dis}>Start fresh</button>` : ""}
            ${spin("retry", "Try again", "Try again", "link-button")}
          </div>`;
      }
      section.innerHTML = html`<div class="unlock-card"><div class="unlock-brand"><span class="mark" aria-hidden="true">Q</span><div><strong>Quenmoor</strong><span class="tagline">Your chat, Your Docs. Your data</span></div></div>
        ${body}<p class="note">Quenmoor encrypts your chats and project memory with a key kept in ${KEYCHAIN}, so a copy of the files can't be read without it.</p></div>`.text;
      const input = section.querySelector<HTMLInputElement>("#recoveryKey");
      input?.addEventListener("input", () => (key = input.value.toUpperCase()));
      (section.querySelector<HTMLElement>("input, .button.primary, .button") ?? section).focus();
    };
    const run = async (act: string, work: () => Promise<void>) => {
      busy = act;
      draw();
      try {
        await work();
      } finally {
        busy = null;
        if (section.isConnected) draw();
      }
    };
    section.addEventListener("click", (e) => {
      const act = (e.target as HTMLElement).closest<HTMLElement>("[data-act]")?.dataset.act;
      if (!act || busy) return;
      if (act === "to-restore") (view = "restore"), (error = null), draw();
      else if (act === "to-fresh") (view = "fresh"), (error = null), draw();
      else if (act === "back") (view = "locked"), (error = null), (key = ""), draw();
      else if (act === "retry")
        void run("retry", async () => {
          try {
            const s = readStatus(await invoke("store_status"));
            if (s.state === "ready") return finish();
            const same = s.state === status.state && (s.state !== "failed" || s.kind === status.kind);
            error = same ? (s.state === "failed" ? "Still can't open your chats." : "Still can't unlock your chats.") : null;
            status = s;
          } catch (err) {
            error = failureText(err);
          }
        });
      else if (act === "restore")
        void run("restore", async () => {
          const k = key.trim();
          if (!k) {
            error = "Enter your recovery key.";
            return;
          }
          try {
            await invoke("store_restore", { recoveryKey: k });
            key = "";
            finish();
          } catch (err) {
            error = failureText(err);
          }
        });
      else if (act === "fresh")
        void run("fresh", async () => {
          try {
            await invoke("store_start_fresh");
            finish();
          } catch (err) {
            let s: StoreStatus | null = null;
            try {
              s = readStatus(await invoke("store_status"));
            } catch {
              s = null;
            }
            if (s?.state === "failed" && s.kind === "split_aside") {
              status = s;
              view = "locked";
              error = null;
            } else error = failureText(err);
          }
        });
      else if (act === "continue")
        void run("continue", async () => {
          try {
            await invoke("store_dismiss_moved_aside");
            finish();
          } catch (err) {
            error = failureText(err);
          }
        });
    });
    section.addEventListener("keydown", (e) => {
      if (e.key === "Enter" && (e.target as HTMLElement).id === "recoveryKey") section.querySelector<HTMLElement>('[data-act="restore"]')?.click();
    });
    draw();
  });
}
