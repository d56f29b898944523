// Calls into the native core, and the one way every user action reports a
// failure.
import { bridge } from "../bridge";
import { failureText } from "../lib/text";
import { showToast } from "../ui/toast";

export type Invoke = <T = unknown>(command: string, args?: Record<string, unknown>) => Promise<T>;

let invoker: Invoke = (command, args) => bridge().invoke(command, args);

export function setInvoke(fn: Invoke): void {
  invoker = fn;
}

export const invoke: Invoke = (command, args) => invoker(command, args);

export function reportFailure(e: unknown): void {
  showToast(`Something went wrong: ${failureText(e)}`);
}

// Runs a user action; its failure goes to the toast.
export function act(work: () => unknown | Promise<unknown>): Promise<void> {
  return (async () => {
    try {
      await work();
    } catch (e) {
      reportFailure(e);
    }
  })();
}

export interface Channel<T> {
  onmessage: (message: T) => void;
}

export function channel<T>(onmessage: (message: T) => void): Channel<T> {
  const b = window.__QM__;
  if (b) return new b.Channel<T>(onmessage);
  return { onmessage };
}
