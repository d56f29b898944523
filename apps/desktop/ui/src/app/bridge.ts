// The core's bridge, injected into the top frame before any page script runs.
export interface QmChannel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void;
  close(): void;
}

export interface QmBridge {
  invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T>;
  listen<T = unknown>(event: string, handler: (payload: T) => void): () => void;
  Channel: new <T = unknown>(onmessage?: (message: T) => void) => QmChannel<T>;
}

declare global {
  interface Window {
    __QM__?: QmBridge;
  }
}

export function bridge(): QmBridge {
  const b = window.__QM__;
  if (!b) throw new Error("Quenmoor's bridge is missing: this page runs outside the app");
  return b;
}
