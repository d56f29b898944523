import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CHECK_WAIT_MS, runCheck } from "./check_host";

const order = {
  token: "t0k3n",
  id: "c1",
  url: "about:blank",
  nonce: "n0nce",
  sizes: [
    { width: 375, height: 812 },
    { width: 768, height: 1024 },
    { width: 1280, height: 800 },
  ],
};

// The test document loads no frames, so each gets a window of its own to
// post from.
function frames(): { contentWindow: object }[] {
  return Array.from(document.querySelectorAll<HTMLIFrameElement>(".dashboard-check-host iframe")).map((f) => {
    if (!f.contentWindow) Object.defineProperty(f, "contentWindow", { value: { frame: f.style.width } });
    return { contentWindow: f.contentWindow as object };
  });
}
function post(source: unknown, data: unknown) {
  window.dispatchEvent(new MessageEvent("message", { data, source: source as Window }));
}

describe("the check host", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    document.body.innerHTML = "";
  });
  afterEach(() => vi.useRealTimers());

  it("builds a hidden frame per size, sandboxed, out of the tab order", () => {
    void runCheck(order, () => {});
    const host = document.querySelector<HTMLElement>(".dashboard-check-host")!;
    expect(host.getAttribute("aria-hidden")).toBe("true");
    expect(host.style.zIndex).toBe("-1");
    expect(host.style.pointerEvents).toBe("none");
    const made = Array.from(document.querySelectorAll<HTMLIFrameElement>(".dashboard-check-host iframe"));
    expect(made.map((f) => [f.style.width, f.style.height])).toEqual([
      ["375px", "812px"],
      ["768px", "1024px"],
      ["1280px", "800px"],
    ]);
    for (const f of made) {
      expect(f.getAttribute("sandbox")).toBe("allow-scripts");
      expect(f.getAttribute("tabindex")).toBe("-1");
      expect(f.getAttribute("referrerpolicy")).toBe("no-referrer");
    }
  });

  it("sends every size's report once all answered, and removes the host", async () => {
    const posted: unknown[] = [];
    const done = runCheck(order, (m) => posted.push(m));
    const [a, b, c] = frames();
    post(a.contentWindow, { quenmoorLayoutCheck: "n0nce", width: 999, blocking: [{ selector: "div", detail: "500 px" }] });
    post(b.contentWindow, { quenmoorLayoutCheck: "n0nce", warnings: [] });
    // A later report of the same frame replaces the first.
    post(a.contentWindow, { quenmoorLayoutCheck: "n0nce", blocking: [] });
    expect(posted).toEqual([]);
    post(c.contentWindow, { quenmoorLayoutCheck: "n0nce" });
    const widths = await done;
    expect(widths.map((w) => w.width)).toEqual([375, 768, 1280]);
    expect(widths[0].blocking).toEqual([]);
    expect(posted).toEqual([{ token: "t0k3n", command: "dashboard_check_done", args: { id: "c1", widths } }]);
    expect(document.querySelector(".dashboard-check-host")).toBeNull();
  });

  it("ignores other windows, other nonces and data that is no object, and stops after 25 seconds", async () => {
    const posted: { args: { widths: unknown[] } }[] = [];
    const done = runCheck(order, (m) => posted.push(m as { args: { widths: unknown[] } }));
    const [a, b] = frames();
    post(window, { quenmoorLayoutCheck: "n0nce" });
    post(null, { quenmoorLayoutCheck: "n0nce" });
    post(b.contentWindow, { quenmoorLayoutCheck: "guess" });
    post(b.contentWindow, "n0nce");
    post(b.contentWindow, null);
    post(a.contentWindow, { quenmoorLayoutCheck: "n0nce", blocking: [{ selector: "x", detail: "y" }] });
    vi.advanceTimersByTime(CHECK_WAIT_MS - 1);
    expect(posted).toEqual([]);
    vi.advanceTimersByTime(1);
    const widths = await done;
    expect(CHECK_WAIT_MS).toBe(25000);
    expect(widths).toEqual([
      { width: 375, height: 812, blocking: [{ selector: "x", detail: "y" }], warnings: [] },
      { width: 768, height: 1024, blocking: [], warnings: [], error: "the page didn't finish loading" },
      { width: 1280, height: 800, blocking: [], warnings: [], error: "the page didn't finish loading" },
    ]);
    expect(posted).toHaveLength(1);
    // Nothing after the end counts.
    post(b.contentWindow, { quenmoorLayoutCheck: "n0nce" });
    vi.advanceTimersByTime(CHECK_WAIT_MS);
    expect(posted).toHaveLength(1);
  });

  it("a hand-over that throws is left to the core's deadline", async () => {
    const done = runCheck(order, () => {
      throw new Error("gone");
    });
    vi.advanceTimersByTime(CHECK_WAIT_MS);
    await expect(done).resolves.toHaveLength(3);
  });
});
