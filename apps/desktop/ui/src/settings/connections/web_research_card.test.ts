// The Web research card over the real state queue: what it shows for each
// stored value, what it stores, and how a refused write is put back.
import { beforeEach, describe, expect, it } from "vitest";
import { StateStore } from "../../state/kv";
import { WEB_RESEARCH_DEMO_NOTE, WEB_RESEARCH_KEY, webResearchCard } from "./web_research_card";

type Call = [string, Record<string, unknown> | undefined];

const settle = () => new Promise((r) => setTimeout(r, 0));

// A bridge whose state_set the test refuses or lets through, one answer at a time.
function bridge() {
  const calls: Call[] = [];
  const pending: { resolve: () => void; reject: (e: Error) => void }[] = [];
  const invoke = (<T>(command: string, args?: Record<string, unknown>): Promise<T> => {
    calls.push([command, args]);
    return new Promise<T>((resolve, reject) => pending.push({ resolve: () => resolve(null as T), reject }));
  }) as ConstructorParameters<typeof StateStore>[0];
  return {
    calls,
    state: new StateStore(invoke),
    async answer(ok: boolean) {
      await settle();
      const next = pending.shift()!;
      if (ok) next.resolve();
      else next.reject(new Error("The disk is full"));
      await settle();
    },
  };
}

function parts(card: HTMLElement) {
  return {
    sw: card.querySelector<HTMLInputElement>("#webResearchSwitch")!,
    status: card.querySelector<HTMLElement>("[data-web-research-status]")!.textContent,
  };
}

function flip(card: HTMLElement) {
  const sw = card.querySelector<HTMLInputElement>("#webResearchSwitch")!;
  sw.checked = !sw.checked;
  sw.dispatchEvent(new Event("change"));
}

describe("web research card", () => {
  beforeEach(() => {
    document.body.innerHTML = "";
  });

  it("says what the user agrees to, in the settings' words", () => {
    const card = webResearchCard(null, bridge().state);
    expect(card.querySelector("h4")!.textContent).toBe("Web research — Firecrawl");
    expect(card.textContent).toContain(
      "Quenmoor can search the web and read public web pages for your chats. Your search queries and the address of each page it reads go to Firecrawl, a web search service in the United States, through Quenmoor’s servers. Numbers shaped like TFNs, ABNs, card or account numbers are masked first in search queries, and in a page address after its “?”.",
    );
    expect(card.querySelector("#webResearchLabel")!.textContent).toBe("Web research");
    expect(card.querySelector(".note")!.textContent).toBe(
      "Off until you turn it on. Applies from the next reply, and turning it off also stops a search already under way.",
    );
    expect(card.querySelector('[role="switch"]')).not.toBeNull();
  });

  it.each([
    ["on", true, "On"],
    ["off", false, "Off"],
    [null, false, "Off"],
    ["On", false, "Off"],
    [" on", false, "Off"],
    ["", false, "Off"],
  ])("shows %j as %s", (stored, checked, status) => {
    const p = parts(webResearchCard(stored, bridge().state));
    expect(p.sw.checked).toBe(checked);
    expect(p.status).toBe(status);
  });

  it("shows a change at once and stores on or off", async () => {
    const b = bridge();
    const card = webResearchCard("off", b.state);
    flip(card);
    expect(parts(card)).toMatchObject({ status: "On" });
    await settle();
    expect(b.calls).toEqual([["state_set", { key: WEB_RESEARCH_KEY, value: "on" }]]);
    await b.answer(true);
    flip(card);
    expect(parts(card).status).toBe("Off");
    await b.answer(true);
    expect(b.calls[1]).toEqual(["state_set", { key: WEB_RESEARCH_KEY, value: "off" }]);
    expect(b.state.stored(WEB_RESEARCH_KEY)).toBe("off");
  });

  it("puts the switch and the status back to the stored value when a write fails", async () => {
    const b = bridge();
    const card = webResearchCard("on", b.state);
    flip(card);
    await b.answer(true);
    expect(b.state.stored(WEB_RESEARCH_KEY)).toBe("off");
    flip(card);
    expect(parts(card).status).toBe("On");
    await b.answer(false);
    expect(parts(card).sw.checked).toBe(false);
    expect(parts(card).status).toBe("Off");
  });

  it("writes in turn, each the state as it is when it runs", async () => {
    const b = bridge();
    const card = webResearchCard("off", b.state);
    flip(card);
    flip(card);
    flip(card);
    for (let i = 0; i < 3; i++) await b.answer(true);
    expect(b.calls.map((c) => c[1]!.value)).toEqual(["on", "on", "on"]);
    expect(parts(card).sw.checked).toBe(true);
    expect(b.state.stored(WEB_RESEARCH_KEY)).toBe("on");
  });

  // The demonstration has no search service and sends nothing out: its
  // card says so, whatever is stored, and its switch cannot be turned on.
  it.each(["on", "off", null])("in the demonstration stays off and says why (stored %s)", (stored) => {
    const b = bridge();
    const card = webResearchCard(stored, b.state, true);
    expect(parts(card).sw.checked).toBe(false);
    expect(parts(card).sw.disabled).toBe(true);
    expect(parts(card).status).toBe("Off");
    expect(card.querySelector("#webResearchNote")!.textContent).toBe(WEB_RESEARCH_DEMO_NOTE);
    expect(b.calls).toEqual([]);
  });
});
