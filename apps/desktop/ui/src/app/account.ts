// Whether new work may start under the user's account: the block from the
// last reading of `account_me` or the core's last word, and the fresh check
// that runs before a task starts while a block other than a removal applies.
import { accountErrorCode, blockOf, readBlockedWord, readMe, type AccountMe, type Block, type BlockedWord } from "../state/account";
import { app } from "./app";
import { invoke } from "./core";

export const account = {
  signedIn: false,
  me: null as AccountMe | null,
  word: null as BlockedWord | null,
};

export function currentBlock(): Block | null {
  if (!app.accountsEnabled || !account.signedIn) return null;
  return blockOf(account.me, account.word);
}

// A refusal that names a block keeps it; one that says the session is gone
// signs out here; others leave what is known.
export async function readAccount(): Promise<void> {
  if (!app.accountsEnabled || !account.signedIn) return;
  try {
    const me = readMe(await invoke<unknown>("account_me"));
    if (me) {
      account.me = me;
      account.word = null;
    }
  } catch (e) {
    const code = accountErrorCode(e);
    if (code === "unauthenticated") {
      account.signedIn = false;
      account.me = null;
      account.word = null;
    } else account.word = readBlockedWord(code) ?? account.word;
  }
}

// Draws the eye to the composer's account notice again.
export function flashAccountNotice(): void {
  const n = document.getElementById("accountNotice");
  if (!n) return;
  n.classList.remove("flash");
  void n.offsetWidth;
  n.classList.add("flash");
}

export async function workMayStart(): Promise<boolean> {
  if (!currentBlock()) return true;
  if (currentBlock() !== "removed") {
    await readAccount();
    if (!currentBlock()) return true;
  }
  flashAccountNotice();
  return false;
}
