// How the browser pane turns the platform's key presses into the page's key
// events, and which chords belong to the pane itself. On this platform the
// shortcut key is Ctrl: the editing chords the page is given come from
// Ctrl, and Super chords stay with the desktop.

export interface KeyLike {
  key: string;
  code: string;
  keyCode: number;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  repeat?: boolean;
}

export interface KeyEvent {
  kind: "key";
  type: "keyDown" | "rawKeyDown" | "keyUp";
  key: string;
  code: string;
  keyCode: number;
  modifiers: number;
  text?: string;
  command?: string;
}

// Alt 1, Ctrl 2, Meta 4, Shift 8.
export function modifierBits(e: { altKey: boolean; ctrlKey: boolean; metaKey: boolean; shiftKey: boolean }): number {
  return (e.altKey ? 1 : 0) | (e.ctrlKey ? 2 : 0) | (e.metaKey ? 4 : 0) | (e.shiftKey ? 8 : 0);
}

const KEY_CODES: Record<string, number> = {
  Backspace: 8,
  Tab: 9,
  Enter: 13,
  Escape: 27,
  " ": 32,
  PageUp: 33,
  PageDown: 34,
  End: 35,
  Home: 36,
  ArrowLeft: 37,
  ArrowUp: 38,
  ArrowRight: 39,
  ArrowDown: 40,
  Delete: 46,
};

export function keyCodeOf(key: string, keyCode: number): number {
  if (key in KEY_CODES) return KEY_CODES[key];
  if (keyCode > 0) return keyCode;
  if (/^[a-z0-9]$/i.test(key)) return key.toUpperCase().charCodeAt(0);
  return 0;
}

const isOneCharacter = (text: string): boolean => Array.from(text).length === 1;

const COMMANDS: Record<string, string> = { a: "selectAll", x: "cut", c: "copy" };

// The page's key-down event for a press, or null when it is not forwarded.
export function keyDownEvent(e: KeyLike): KeyEvent | null {
  // Super chords are the desktop's; Ctrl+V arrives as pasted text.
  if (e.metaKey) return null;
  if (e.key === "Dead" || e.keyCode === 229) return null;
  const lower = e.key.toLowerCase();
  if (e.ctrlKey && lower === "v") return null;
  const produces = isOneCharacter(e.key) && !e.ctrlKey;
  const event: KeyEvent = {
    kind: "key",
    type: produces || e.key === "Enter" ? "keyDown" : "rawKeyDown",
    key: e.key,
    code: e.code,
    keyCode: keyCodeOf(e.key, e.keyCode),
    modifiers: modifierBits(e),
  };
  if (produces) event.text = e.key;
  else if (e.key === "Enter") event.text = "\r";
  if (e.ctrlKey && !e.altKey) {
    if (lower === "z") event.command = e.shiftKey ? "redo" : "undo";
    else if (lower in COMMANDS) event.command = COMMANDS[lower];
  }
  return event;
}

export function keyUpEvent(down: KeyEvent, e: { altKey: boolean; ctrlKey: boolean; metaKey: boolean; shiftKey: boolean }): KeyEvent {
  return { kind: "key", type: "keyUp", key: down.key, code: down.code, keyCode: down.keyCode, modifiers: modifierBits(e) };
}

export type PaneShortcut =
  | { kind: "next" }
  | { kind: "previous" }
  | { kind: "tab"; index: number }
  | { kind: "last" }
  | { kind: "address" }
  | { kind: "new" }
  | { kind: "close" }
  | { kind: "back" }
  | { kind: "forward" }
  | { kind: "reload" };

// The pane's own chord, or null: Ctrl without Alt, never a repeat.
export function paneShortcut(e: KeyLike): PaneShortcut | null {
  if (!e.ctrlKey || e.altKey || e.metaKey || e.repeat) return null;
  if (e.key === "Tab") return { kind: e.shiftKey ? "previous" : "next" };
  if (e.shiftKey) {
    if (e.code === "BracketRight") return { kind: "next" };
    if (e.code === "BracketLeft") return { kind: "previous" };
    return null;
  }
  if (/^Digit[1-8]$/.test(e.code)) return { kind: "tab", index: Number(e.code.slice(5)) - 1 };
  if (e.code === "Digit9") return { kind: "last" };
  switch (e.code) {
    case "KeyL":
      return { kind: "address" };
    case "KeyT":
      return { kind: "new" };
    case "KeyW":
      return { kind: "close" };
    case "BracketLeft":
      return { kind: "back" };
    case "BracketRight":
      return { kind: "forward" };
    case "KeyR":
      return { kind: "reload" };
  }
  return null;
}

// A wheel turn in CSS pixels.
export function wheelPixels(delta: number, mode: number): number {
  return mode === 1 ? delta * 40 : mode === 2 ? delta * 800 : delta;
}
