// Calls into the native core, and (from the toast) the one way every user
// action reports a failure.
import { bridge } from "./bridge";

export { act, reportFailure } from "../ui/toast";

export type Invoke = <T = unknown>(command: string, args?: Record<string, unknown>) => Promise<T>;

let invoker: Invoke = (command, args) => bridge().invoke(command, args);

export function setInvoke(fn: Invoke): void {
  invoker = fn;
}

export const invoke: Invoke = (command, args) => invoker(command, args);

// The desktop's folder chooser; null when nothing was chosen.
export async function pickFolder(title: string): Promise<string | null> {
  const v = await invoke<unknown>("plugin:dialog|open", { directory: true, multiple: false, title });
  return typeof v === "string" ? v : null;
}

export interface Channel<T> {
  onmessage: (message: T) => void;
}

export function channel<T>(onmessage: (message: T) => void): Channel<T> {
  const b = window.__QM__;
  if (b) return new b.Channel<T>(onmessage);
  return { onmessage };
}
