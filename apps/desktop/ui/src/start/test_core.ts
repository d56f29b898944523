// A stand-in for the desktop core in the start screens' tests: each command
// answers from its list in turn (the last answer repeats), an Error is thrown,
// a function is called for its answer, and every call is kept in order.
import { setInvoke } from "../app/core";

export type Answer = unknown | (() => unknown);

export function core(answers: Record<string, Answer[]>) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  setInvoke(async <T,>(cmd: string, args: Record<string, unknown> = {}): Promise<T> => {
    calls.push({ cmd, args });
    const list = answers[cmd];
    if (!list || !list.length) throw new Error(`unexpected ${cmd}`);
    const next = list.length > 1 ? list.shift() : list[0];
    const v = typeof next === "function" ? (next as () => unknown)() : next;
    if (v instanceof Error) throw v;
    return v as T;
  });
  return calls;
}
