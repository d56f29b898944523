import { describe, expect, it } from "vitest";
import {
  assembleBody, canContinue, continueAnswers, docxChoice, emailCanApprove, emailChoice, emailHint, gapsLeft,
  parseBody, readAnswers, readEmail, skipAnswers, validateCard, visibleExcerpt,
} from "./card_model";

const field = (id: string, extra: Record<string, unknown> = {}) => ({ id, kind: "text_field", label: id, ...extra });
const card = (components: unknown[], extra: Record<string, unknown> = {}) => ({ catalogue_version: 1, components, ...extra });
const emailApproval = (body: string, opts: Record<string, unknown> = {}) => ({
  card: card([{ id: "e", kind: "email_draft", to: ["a@example.com"], subject: "Hi [[Name]]", body }]),
  ...opts,
});

describe("card validation", () => {
  it.each([
    ["version 2", { ...card([field("a")]), catalogue_version: 2 }],
    ["version 1.5", { ...card([field("a")]), catalogue_version: 1.5 }],
    ["no components", card([])],
    ["unknown kind", card([{ id: "x", kind: "slider", label: "x" }])],
    ["blank id", card([field("")])],
    ["label not text", card([{ id: "a", kind: "text_field", label: 3 }])],
    ["choice without options", card([{ id: "c", kind: "choice", label: "c", options: [] }])],
    ["choice option not text", card([{ id: "c", kind: "choice", label: "c", options: ["a", 1] }])],
    ["email without subject", card([{ id: "e", kind: "email_draft", to: [], body: "" }])],
    ["not an object", "card"],
  ])("refuses %s", (_, raw) => expect(validateCard(raw)).toBeNull());

  it("reads defaults exactly", () => {
    const c = validateCard(card([field("a", { multiline: "yes", required: 0 }), { id: "c", kind: "choice", label: "c", options: ["x"], allow_other: null }], { fallback: 3 }))!;
    expect(c.fallback).toBe("");
    expect(c.components[0]).toMatchObject({ multiline: false, required: true });
    expect(c.components[1]).toMatchObject({ allowOther: true });
  });

  it("reads answers back leniently", () => {
    expect(readAnswers({ answers: "x" })).toBeNull();
    expect(readAnswers({ answers: [{ id: "a", value: 3, skipped: "true" }, { value: "v" }], skipped_all: 1 })).toEqual({
      answers: [{ id: "a", value: null, skipped: false }],
      skipped_all: false,
    });
  });

  it("skipping two fields sends two skipped answers and skipped_all", () => {
    const c = validateCard(card([field("a"), field("b"), { id: "e", kind: "email_draft", to: [], subject: "", body: "" }]))!;
    expect(skipAnswers(c)).toEqual({
      answers: [{ id: "a", value: null, skipped: true }, { id: "b", value: null, skipped: true }],
      skipped_all: true,
    });
  });

  it("Continue needs every required field and trims answers", () => {
    const c = validateCard(card([field("a"), field("b", { required: false }), { id: "c", kind: "choice", label: "c", options: ["x"] }]))!;
    const v = new Map([["a", "  yes "]]);
    expect(canContinue(c, v)).toBe(false);
    v.set("c", "x");
    expect(canContinue(c, v)).toBe(true);
    expect(continueAnswers(c, v).answers).toEqual([
      { id: "a", value: "yes", skipped: false },
      { id: "b", value: null, skipped: false },
      { id: "c", value: "x", skipped: false },
    ]);
  });
});

describe("e-mail gaps", () => {
  it.each([
    ["Dear [[Name", null],
    ["Dear [[ Name]]", null],
    ["Dear [[]]", null],
    ["Dear [[a[b]]", null],
    ["Dear [[" + "x".repeat(41) + "]]", null],
    ["Dear [[tab\there]]", null],
  ])("refuses %j", (body, want) => expect(parseBody(body)).toBe(want));

  it("splits text and gaps", () => {
    expect(parseBody("Dear [[Name]], see [[Date]].")).toEqual([
      { text: "Dear " }, { gap: "Name" }, { text: ", see " }, { gap: "Date" }, { text: "." },
    ]);
  });

  it("an approval that sends cannot be approved with an unfilled gap; a draft can, and the gap goes back", () => {
    const send = readEmail(emailApproval("Dear [[Name]], thanks.", { send: true }))!;
    const draft = readEmail(emailApproval("Dear [[Name]], thanks.", { send: false }))!;
    const values = new Map<string, string>();
    const body = assembleBody(send.pieces, values);
    expect(body).toBe("Dear [[Name]], thanks.");
    expect(emailCanApprove(send, body, "Hello")).toBe(false);
    expect(emailCanApprove(draft, body, "Hello")).toBe(true);
    expect(emailHint(send, gapsLeft(send.pieces, values, null), "Hello", false)).toBe("Fill in the gap to send.");
    expect(emailHint(draft, 1, "Hello", false)).toBe("A gap you leave empty stays in the draft as [Label].");
    expect(emailHint(send, 0, "Hi [[Name]]", false)).toBe("Fill in the [[…]] gap in the subject before it can be sent.");
  });

  it("two gaps with the same label fill together", () => {
    const e = readEmail(emailApproval("[[Name]] and [[Name]] and [[Firm]]", { send: true }))!;
    const values = new Map([["Name", "Ana"]]);
    expect(assembleBody(e.pieces, values)).toBe("Ana and Ana and [[Firm]]");
    expect(gapsLeft(e.pieces, values, null)).toBe(1);
    expect(gapsLeft(e.pieces, new Map(), null)).toBe(2);
    expect(gapsLeft(e.pieces, values, "whole [[x]] text")).toBe(1);
  });

  it("a reply's choice carries only the body", () => {
    const e = readEmail(emailApproval("Thanks", { reply: true }))!;
    expect(emailChoice(e, "Thanks", "ignored")).toEqual({ body: "Thanks" });
    expect(emailCanApprove(e, "Thanks", "")).toBe(true);
  });

  it("an e-mail with more than one component or a bad body is not an e-mail card", () => {
    expect(readEmail({ card: card([field("a")]) })).toBeNull();
    expect(readEmail(emailApproval("Dear [[Name"))).toBeNull();
  });
});

describe("Word selection and excerpts", () => {
  it("sends null when every change is ticked, else the ticked positions", () => {
    expect(docxChoice([true, true, true])).toBeNull();
    expect(docxChoice([true, false, true])).toEqual([0, 2]);
    expect(docxChoice([false, false])).toEqual([]);
  });

  it("cuts at 600 characters and shows control characters as escapes", () => {
    const long = visibleExcerpt("x".repeat(700));
    expect(long.cutFrom).toBe(700);
    expect(Array.from(long.text).length).toBe(601);
    expect(visibleExcerpt("a\u202eb\u0007").text).toBe("a\\u202eb\\u0007");
  });
});
