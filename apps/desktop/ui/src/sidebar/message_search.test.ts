import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { MessageSearch, readableSnippet, snippetAround, type MessageResults } from "./message_search";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

function setup() {
  const calls: { projectId: string; query: string; resolve: (v: unknown) => void; reject: (e: unknown) => void }[] = [];
  const shown: MessageResults[] = [];
  const search = new MessageSearch(
    (projectId, query) => new Promise((resolve, reject) => calls.push({ projectId, query, resolve, reject })),
    (r) => shown.push(r),
  );
  return { calls, shown, search };
}

const flush = async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
};

describe("search inside messages", () => {
  it("one character searches nothing; two do, 220 ms after the last keystroke", () => {
    const { calls, search } = setup();
    search.input("a", ["p1"]);
    vi.advanceTimersByTime(1000);
    expect(calls.length).toBe(0);
    for (const q of ["ab", "abc", "abcd"]) {
      search.input(q, ["p1"]);
      vi.advanceTimersByTime(200);
    }
    expect(calls.length).toBe(0);
    vi.advanceTimersByTime(20);
    expect(calls.map((c) => c.query)).toEqual(["abcd"]);
  });

  it("runs at most 16 calls at once and drops the waiting ones when a new search starts", async () => {
    const { calls, search } = setup();
    const projects = Array.from({ length: 20 }, (_, i) => `p${i}`);
    search.input("old", projects);
    vi.advanceTimersByTime(220);
    expect(calls.length).toBe(16);
    search.input("new", projects);
    calls[0].resolve([]);
    await flush();
    expect(calls.length).toBe(16);
    vi.advanceTimersByTime(220);
    expect(calls.filter((c) => c.query === "new").length).toBeLessThanOrEqual(16);
  });

  it("an older search's answers never replace a newer one's", async () => {
    const { calls, shown, search } = setup();
    search.input("first", ["p1"]);
    vi.advanceTimersByTime(220);
    search.input("second", ["p1"]);
    vi.advanceTimersByTime(220);
    calls[1].resolve([{ session_id: "s2", snippet: "second", ts: "" }]);
    await flush();
    calls[0].resolve([{ session_id: "s1", snippet: "first", ts: "" }]);
    await flush();
    expect(shown.map((r) => r.query)).toEqual(["second"]);
  });

  it("names the projects whose search failed while the others' hits show", async () => {
    const { calls, shown, search } = setup();
    search.input("word", ["p1", "p2", "p3"]);
    vi.advanceTimersByTime(220);
    calls[0].resolve([{ session_id: "s", snippet: "a word", ts: "" }]);
    calls[1].reject(new Error("locked"));
    calls[2].resolve({ not: "a list" });
    await flush();
    expect(shown.length).toBe(1);
    expect(shown[0].found.map((f) => f.projectId)).toEqual(["p1"]);
    expect(shown[0].failed).toEqual(["p2", "p3"]);
  });
});

// A tool's output is stored and found as JSON; its hit reads as words.
describe("a tool output's snippet", () => {
  it.each([
    ["tool output", '…or":"Quenmoor","changes_decided":2,"path":"Letter.docx"}', "…Quenmoor, 2, Letter.docx"],
    ["tool output", '{"text":"the fees are due in…', "the fees are due in…"],
    ["tool output", '{"text":"Dear Ms Reed,\\nThank you for \\"the\\" letter"}', "Dear Ms Reed, Thank you for the letter"],
    ["tool output", '{"files":["Invoices.xlsx","Notes.md"],"count":2}', "Invoices.xlsx, Notes.md, 2"],
    ["tool output", '{"time":"12:30","note":"caf\\u00e9"}', "12:30, café"],
    ["message", '{"a": "b"} typed by the user', '{"a": "b"} typed by the user'],
    ["reply", "plain words", "plain words"],
  ])("%s %j reads %j", (kind, snippet, shown) => expect(readableSnippet(kind, snippet)).toBe(shown));
});

describe("a hit's snippet", () => {
  const long = "The meeting went over the budget for the site works, the schedule for the contractors and, near the very end, the deposit of $750 due on Friday.";
  it.each([
    { what: "a match far into the text is brought near the start, with … before", snippet: long, q: "deposit", before: "…d, near the very end, the ", match: "deposit" },
    { what: "a match near the start keeps the start", snippet: long, q: "MEETING", before: "The ", match: "meeting" },
    { what: "a phrase is found whole", snippet: long, q: "the deposit", before: "…s and, near the very end, ", match: "the deposit" },
    { what: "a word of the query is found when the phrase is not", snippet: long, q: "overdue deposit", before: "…d, near the very end, the ", match: "deposit" },
    { what: "no match leaves the start, cut", snippet: long, q: "zebra", before: Array.from(long).slice(0, 109).join("").trimEnd() + "…", match: "" },
  ])("$what", ({ snippet, q, before, match }) => {
    const s = snippetAround(snippet, q);
    expect([s.before, s.match]).toEqual([before, match]);
    const shown = s.before + s.match + s.after;
    expect(Array.from(shown).length).toBeLessThanOrEqual(110);
  });

  it("keeps the match whole in a short text, with no … at all", () => {
    expect(snippetAround("pay the  deposit\nsoon", "deposit")).toEqual({ before: "pay the ", match: "deposit", after: " soon" });
  });
});
