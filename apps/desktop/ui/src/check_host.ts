// The layout check's host page: shown in a hidden view of its own, it
// loads one measured copy of a dashboard in a frame per size, takes the
// reports only from those frames and only with the check's nonce, and after
// every size answered, or 25 seconds, hands them to the core through its
// own bridge.
import { notFinished, reportFrom, type WidthReport } from "./lib/layout_report";

interface CheckOrder {
  token: string;
  id: string;
  url: string;
  nonce: string;
  sizes: { width: number; height: number }[];
}

export const CHECK_WAIT_MS = 25000;

type Post = (message: unknown) => void;

// Runs one check and resolves with the widths it sent.
export function runCheck(order: CheckOrder, post: Post, doc: Document = document, win: Window = window): Promise<WidthReport[]> {
  return new Promise((resolve) => {
    const host = doc.createElement("div");
    host.className = "dashboard-check-host";
    host.setAttribute("aria-hidden", "true");
    host.style.cssText = "position:fixed;left:0;top:0;z-index:-1;opacity:0;pointer-events:none";
    const frames: { frame: HTMLIFrameElement; size: { width: number; height: number } }[] = [];
    for (const size of order.sizes) {
      const frame = doc.createElement("iframe");
      frame.setAttribute("sandbox", "allow-scripts");
      frame.setAttribute("tabindex", "-1");
      frame.setAttribute("referrerpolicy", "no-referrer");
      frame.style.cssText = `position:absolute;left:0;top:0;border:0;width:${size.width}px;height:${size.height}px`;
      frame.src = order.url;
      frames.push({ frame, size });
      host.appendChild(frame);
    }
    const reports = new Map<number, WidthReport>();
    let done = false;
    const finish = () => {
      if (done) return;
      done = true;
      win.removeEventListener("message", onMessage);
      clearTimeout(timer);
      host.remove();
      const widths = order.sizes.map((size) => reports.get(size.width) ?? notFinished(size));
      try {
        post({ token: order.token, command: "dashboard_check_done", args: { id: order.id, widths } });
      } catch {
        // A failed hand-over is the core's time-out to report.
      }
      resolve(widths);
    };
    const onMessage = (event: MessageEvent) => {
      const from = frames.find((f) => f.frame.contentWindow !== null && f.frame.contentWindow === event.source);
      if (!from) return;
      const data: unknown = event.data;
      if (!data || typeof data !== "object") return;
      const record = data as Record<string, unknown>;
      if (record.quenmoorLayoutCheck !== order.nonce) return;
      reports.set(from.size.width, reportFrom(record, from.size));
      if (reports.size === order.sizes.length) finish();
    };
    win.addEventListener("message", onMessage);
    const timer = setTimeout(finish, CHECK_WAIT_MS);
    doc.body.appendChild(host);
  });
}

declare global {
  interface Window {
    __QM_CHECK__?: CheckOrder;
    webkit?: { messageHandlers?: Record<string, { postMessage: (m: unknown) => void }> };
  }
}

const order = typeof window !== "undefined" ? window.__QM_CHECK__ : undefined;
const handler = typeof window !== "undefined" ? window.webkit?.messageHandlers?.qmcheck : undefined;
if (order && handler) void runCheck(order, (m) => handler.postMessage(JSON.stringify(m)));
