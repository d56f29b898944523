// Approval and question cards in the transcript.
import { html, raw, type SafeHtml } from "../lib/html";
import { icon } from "../lib/icons";
import { baseName, plural } from "../lib/text";
import { focusPrompt } from "../ui/shell";
import { reportFailure } from "../app/core";
import { navigation } from "../app/navigation";
import { canPreview } from "../lib/files";
import { readPane, renderDocument } from "../ui/docx_render";
import {
  type CardAnswers, type EmailCard, answerable, assembleBody, canContinue, continueAnswers, docxChoice, emailCanApprove,
  emailChoice, emailHint, gapsLeft, isRequired, readAnswers, readEmail, skipAnswers, validateCard, visibleExcerpt,
} from "./card_model";
import type { UiEvent } from "./consumer";

const str = (v: unknown): string => (typeof v === "string" ? v : "");
const TRUST = "Quenmoor never asks for passwords, one-time codes or card numbers.";
const TAINT = "Quenmoor wrote this after reading content from outside this project. Check it before you answer.";

export interface CardHost {
  // Whether a decision can be sent now (project open, chat idle, account usable).
  canAct(): boolean;
  decide(id: string, approved: boolean, choice: unknown): Promise<void>;
  answer(id: string, answers: CardAnswers): Promise<void>;
  markQuestion(text: string): void;
}

function reasonsMarkup(ev: UiEvent): SafeHtml {
  const reasons = Array.isArray(ev.reasons) ? [...new Set(ev.reasons.map(str).map((r) => r.trim()).filter(Boolean))] : [];
  const just = str(ev.justification).trim();
  if (reasons.length)
    return html`${reasons.map((r) => html`<p class="reason">${r}</p>`)}${just ? html`<p class="justification"><span>The assistant says:</span> ${just}</p>` : ""}`;
  return just ? html`<p class="justification">${just}</p>` : html``;
}

export function settledApproval(ev: UiEvent, approved: boolean): HTMLElement {
  const el = document.createElement("div");
  el.className = "card approval-card settled";
  el.innerHTML = html`<div class="eyebrow">Approval</div><h3>${str(ev.summary)}</h3>${reasonsMarkup(ev)}
    <p class="settled-line">${raw(icon("check"))}<strong>${approved ? "Approved" : "Denied"}</strong> in this chat.</p>`.text;
  return el;
}

export function liveApproval(ev: UiEvent, host: CardHost, body: { label: string; text: string } | undefined): HTMLElement {
  const id = str(ev.id);
  const email = readEmail(ev.email);
  const docx = ev.docx && typeof ev.docx === "object" ? (ev.docx as Record<string, unknown>) : null;
  const previews = docx && Array.isArray(docx.previews) ? docx.previews.filter((p) => p && typeof p === "object") as Record<string, unknown>[] : [];
  const previewPath = ev.preview && typeof ev.preview === "object" ? str((ev.preview as Record<string, unknown>).path) : "";
  const el = document.createElement("div");
  el.className = "card approval-card live";
  let excerpt: SafeHtml = html``;
  if (!email && body && body.text.trim()) {
    const x = visibleExcerpt(body.text);
    excerpt = html`<div class="excerpt"><div class="excerpt-label">${body.label}</div><pre class="excerpt-text">${x.text}</pre>
      ${x.cutFrom !== null ? html`<p class="note">Showing the first 600 of ${x.cutFrom} characters.</p>` : ""}</div>`;
  }
  const docxMarkup = docx
    ? html`<div class="docx-section"><p>Tracked changes signed ${str(docx.author)}. ${docx.overwrite === true ? "Replaces the original file. The old version goes to the project trash." : html`Saved as a copy, ${str(docx.target)}. The original is not changed.`}</p>
        <p>Untick any change you don't want.</p>
        ${previews.map((p, i) => {
          const more = typeof p.more_paragraphs === "number" ? p.more_paragraphs : 0;
          const left = typeof p.left_for_word === "number" ? p.left_for_word : 0;
          return html`<label class="docx-change"><input type="checkbox" checked data-change="${i}" /><span>${str(p.label)}${more ? ` and ${plural(more, "more paragraph")}` : ""}</span>
            ${left ? html`<span class="note">${plural(left, "change")} it can't decide stay for Word.</span>` : ""}</label><div class="docx-markup" data-markup="${i}"></div>`;
        })}</div>`
    : html``;
  el.innerHTML = html`<div class="eyebrow">Approval required</div><h3>${str(ev.summary)}</h3>
    ${email ? emailMarkup(email) : ""}${excerpt}${docxMarkup}${reasonsMarkup(ev)}
    <p class="note">This action is paused and recorded in the audit log.</p>
    <p class="card-error" role="alert" hidden></p>
    <div class="card-actions">
      ${previewPath && canPreview(previewPath) ? html`<button type="button" class="button" data-act="preview">Preview ${baseName(previewPath)}</button>` : ""}
      <button type="button" class="button" data-act="deny">Deny</button>
      <button type="button" class="button primary" data-act="approve">Approve</button>
    </div>`.text;
  // The change markup is the Word review's own drawing.
  previews.forEach((p, i) => el.querySelector(`[data-markup="${i}"]`)?.replaceChildren(renderDocument(readPane(p.pane), "markup")));
  const approve = el.querySelector<HTMLButtonElement>('[data-act="approve"]')!;
  const deny = el.querySelector<HTMLButtonElement>('[data-act="deny"]')!;
  let wholeText = false;
  const gapValues = new Map<string, string>();
  const subjectField = el.querySelector<HTMLInputElement>(".email-subject");
  const currentBody = () => {
    if (!email) return "";
    const area = el.querySelector<HTMLTextAreaElement>(".email-whole");
    return area ? area.value : assembleBody(email.pieces, gapValues);
  };
  const currentSubject = () => (email ? (subjectField ? subjectField.value : email.draft.subject) : "");
  const refresh = () => {
    let ok = true;
    if (email) {
      const b = currentBody();
      const left = gapsLeft(email.pieces, gapValues, wholeText ? b : null);
      const hint = el.querySelector(".email-hint");
      if (hint) hint.textContent = emailHint(email, left, currentSubject(), wholeText);
      ok = emailCanApprove(email, b, currentSubject());
    }
    if (docx && previews.length) ok = ok && el.querySelectorAll<HTMLInputElement>("input[data-change]:checked").length > 0;
    approve.disabled = !ok;
  };
  el.addEventListener("input", (e) => {
    const t = e.target as HTMLInputElement;
    if (t.dataset.gap !== undefined) {
      gapValues.set(t.dataset.gap, t.value);
      el.querySelectorAll<HTMLInputElement>("input[data-gap]").forEach((o) => {
        if (o !== t && o.dataset.gap === t.dataset.gap) o.value = t.value;
      });
    }
    refresh();
  });
  el.addEventListener("change", refresh);
  el.querySelector(".edit-whole")?.addEventListener("click", (e) => {
    const text = currentBody();
    const area = document.createElement("textarea");
    area.className = "email-whole";
    area.maxLength = 10000;
    area.rows = Math.min(16, Math.max(6, text.split("\n").length + 1));
    area.value = text;
    area.setAttribute("aria-label", "Message");
    el.querySelector(".email-body")!.replaceWith(area);
    (e.currentTarget as HTMLElement).remove();
    wholeText = true;
    area.focus();
    refresh();
  });
  const decide = async (approved: boolean) => {
    if (!host.canAct() || approve.disabled && approved) return;
    let choice: unknown = null;
    if (approved) {
      if (docx && previews.length) choice = docxChoice(Array.from(el.querySelectorAll<HTMLInputElement>("input[data-change]")).map((b) => b.checked));
      else if (email) choice = emailChoice(email, currentBody(), currentSubject());
    }
    const keyboardHere = el.contains(document.activeElement);
    const actions = el.querySelector(".card-actions")!;
    // The buttons themselves are kept aside, not their markup: a refused
    // decision puts back the very nodes the handlers and the checks hold.
    const kept = Array.from(actions.childNodes);
    const controls = Array.from(el.querySelectorAll<HTMLInputElement | HTMLButtonElement | HTMLTextAreaElement>("button, input, textarea"));
    const wasDisabled = controls.map((c) => c.disabled);
    controls.forEach((c) => (c.disabled = true));
    const busy = document.createElement("span");
    busy.className = "busy-dots";
    busy.textContent = approved ? "Approving" : "Denying";
    actions.replaceChildren(busy);
    try {
      await host.decide(id, approved, choice);
      el.classList.remove("live");
      el.classList.add("settled");
      actions.innerHTML = html`<p class="settled-line">${raw(icon("check"))}<strong>${approved ? "Approved" : "Denied"}</strong></p>`.text;
      if (keyboardHere) focusPrompt();
    } catch (e) {
      actions.replaceChildren(...kept);
      controls.forEach((c, i) => (c.disabled = wasDisabled[i]));
      refresh();
      if (keyboardHere) (approved ? approve : deny).focus();
      throw e;
    }
  };
  el.querySelector<HTMLButtonElement>('[data-act="preview"]')?.addEventListener("click", (e) => void navigation.previewFile(previewPath, e.currentTarget as HTMLButtonElement).catch(reportFailure));
  approve.addEventListener("click", () => void decide(true).catch(() => {}));
  deny.addEventListener("click", () => void decide(false).catch(() => {}));
  refresh();
  return el;
}

function emailMarkup(email: EmailCard): SafeHtml {
  const d = email.draft;
  const width = (label: string) => Math.min(40, Math.max(8, Array.from(label).length + 2));
  const hasGaps = email.pieces.some((p) => "gap" in p);
  return html`<div class="email-section">
    ${email.tainted ? html`<p class="taint">${TAINT}</p>` : ""}
    ${d.to.length ? html`<p><span class="field-label">To</span> ${d.to.join(", ")}</p>` : ""}
    ${d.cc.length ? html`<p><span class="field-label">Cc</span> ${d.cc.join(", ")}</p>` : ""}
    ${email.reply
      ? html`<p><span class="field-label">Subject</span> ${d.subject}</p>`
      : html`<label class="field"><span class="field-label">Subject</span><input class="email-subject" maxlength="300" value="${d.subject}" /></label>`}
    <div class="email-body">${email.pieces.map((p) =>
      "text" in p ? html`<span>${p.text}</span>` : html`<input class="gap" data-gap="${p.gap}" placeholder="${p.gap}" aria-label="${p.gap}" size="${width(p.gap)}" />`,
    )}</div>
    <p class="email-attachments">${d.attachments.length
      ? html`<span class="field-label">Attachments</span> ${d.attachments.join(", ")}`
      : "No attachments"}</p>
    <p class="email-hint note"></p>
    <button type="button" class="link-button edit-whole">Edit the whole message</button>
    ${hasGaps ? html`<p class="note">${TRUST}</p>` : ""}
  </div>`;
}

// Question cards.
export function questionCard(ev: UiEvent, answered: unknown, host: CardHost): { el: HTMLElement; pending: boolean } {
  const id = str(ev.id);
  const el = document.createElement("div");
  el.className = "card question-card";
  const fallbackText = (card: { fallback: string } | null) =>
    (card?.fallback.trim() ? card.fallback : "") || (str(ev.fallback).trim() ? str(ev.fallback) : "") || "This question was asked in an older version of Quenmoor.";
  if (ev.card === null || ev.card === undefined) {
    el.innerHTML = html`<div class="eyebrow">Question</div><p>${fallbackText(null)}</p>
      ${answered !== undefined ? html`<p class="settled-line">${raw(icon("check"))}<strong>Answered</strong> in this chat.</p>` : ""}`.text;
    return { el, pending: false };
  }
  const card = validateCard(ev.card);
  const answers = answered === undefined ? undefined : readAnswers(answered);
  if (!card || answers === null) {
    el.innerHTML = html`<div class="eyebrow">Question</div><p>${fallbackText(card)}</p>
      ${answered === undefined ? html`<p class="note">This version of Quenmoor can’t show this question.</p><div class="card-actions"><button type="button" class="button" data-act="skip">Skip</button></div>` : ""}`.text;
    if (answered === undefined) {
      el.querySelector('[data-act="skip"]')!.addEventListener("click", async (e) => {
        if (!host.canAct()) return;
        (e.currentTarget as HTMLButtonElement).disabled = true;
        try {
          await host.answer(id, { answers: [], skipped_all: true });
          el.querySelector(".card-actions")!.innerHTML = html`<p class="settled-line">${raw(icon("check"))}<strong>Skipped</strong></p>`.text;
        } catch {
          (e.currentTarget as HTMLButtonElement).disabled = false;
        }
      });
    }
    return { el, pending: answered === undefined };
  }
  if (answers) {
    el.innerHTML = answeredMarkup(card, answers).text;
    return { el, pending: false };
  }
  const fields = answerable(card);
  const tainted = ev.tainted === true;
  el.innerHTML = html`<div class="eyebrow">${fields.length > 1 ? `${fields.length} quick questions` : "A quick question"}</div>
    ${tainted ? html`<p class="taint">${TAINT}</p>` : ""}
    <div class="q-fields">${card.components.map((c) => {
      if (c.kind === "text_field") {
        const input = c.multiline
          ? html`<textarea rows="3" maxlength="4000" data-field="${c.id}" placeholder="${c.placeholder ?? "Your answer…"}">${!tainted && c.value ? c.value : ""}</textarea>`
          : html`<input maxlength="4000" data-field="${c.id}" placeholder="${c.placeholder ?? "Your answer…"}" value="${!tainted && c.value ? c.value : ""}" />`;
        return html`<label class="q-field">${c.header ? html`<span class="q-header">${c.header}</span> ` : ""}<span class="q-label">${c.label}${c.required ? "" : html` <span class="optional">Optional</span>`}</span>${input}
          ${tainted && c.value ? html`<span class="suggested">Suggested <q>${c.value}</q> <button type="button" class="link-button" data-use="${c.id}" data-value="${c.value}">Use this</button></span>` : ""}</label>`;
      }
      if (c.kind === "choice")
        return html`<fieldset class="q-field" data-choice="${c.id}"><legend>${c.header ? html`<span class="q-header">${c.header}</span> ` : ""}<span class="q-label">${c.label}</span></legend>
          <div class="chips">${c.options.map((o) => html`<button type="button" class="chip toggle" aria-pressed="false" data-option="${o}">${o}</button>`)}</div>
          ${c.allowOther ? html`<input class="other" maxlength="4000" placeholder="Another answer" aria-label="Other" />` : ""}</fieldset>`;
      return html`<div class="q-email"><p><span class="field-label">To</span> ${c.to.join(", ")}</p>${c.cc.length ? html`<p><span class="field-label">Cc</span> ${c.cc.join(", ")}</p>` : ""}<p><span class="field-label">Subject</span> ${c.subject}</p><pre>${c.body}</pre></div>`;
    })}</div>
    <p class="note">${TRUST}</p>
    <p class="note q-hint">${fields.some(isRequired) ? "Answer to continue" : "Answer what you can"}</p>
    <p class="card-error" role="alert" hidden></p>
    <div class="card-actions"><button type="button" class="button" data-act="skip">Skip</button><button type="button" class="button primary" data-act="continue">Continue</button></div>`.text;
  const values = () => {
    const v = new Map<string, string>();
    el.querySelectorAll<HTMLInputElement | HTMLTextAreaElement>("[data-field]").forEach((f) => v.set(f.dataset.field!, f.value));
    el.querySelectorAll<HTMLElement>("[data-choice]").forEach((set) => {
      const pressed = set.querySelector<HTMLElement>('[aria-pressed="true"]');
      const other = set.querySelector<HTMLInputElement>(".other");
      v.set(set.dataset.choice!, pressed ? pressed.dataset.option! : (other?.value ?? "").trim());
    });
    return v;
  };
  const cont = el.querySelector<HTMLButtonElement>('[data-act="continue"]')!;
  const skip = el.querySelector<HTMLButtonElement>('[data-act="skip"]')!;
  const refresh = () => (cont.disabled = !canContinue(card, values()));
  let sending = false;
  el.addEventListener("click", (e) => {
    const t = e.target as HTMLElement;
    const chip = t.closest<HTMLElement>("[data-option]");
    if (chip && !sending) {
      const set = chip.closest<HTMLElement>("[data-choice]")!;
      const was = chip.getAttribute("aria-pressed") === "true";
      set.querySelectorAll("[data-option]").forEach((c) => c.setAttribute("aria-pressed", "false"));
      chip.setAttribute("aria-pressed", String(!was));
      const other = set.querySelector<HTMLInputElement>(".other");
      if (other && !was) other.value = "";
      refresh();
    }
    const use = t.closest<HTMLElement>("[data-use]");
    if (use) {
      const f = el.querySelector<HTMLInputElement>(`[data-field="${CSS.escape(use.dataset.use!)}"]`);
      if (f) f.value = use.dataset.value ?? "";
      refresh();
    }
  });
  el.addEventListener("input", (e) => {
    const t = e.target as HTMLElement;
    if (t.classList.contains("other")) t.closest("[data-choice]")!.querySelectorAll("[data-option]").forEach((c) => c.setAttribute("aria-pressed", "false"));
    refresh();
  });
  el.addEventListener("keydown", (e) => {
    if (e.key === "Enter" && e.ctrlKey) {
      e.preventDefault();
      if (!cont.disabled) cont.click();
    }
  });
  const send = async (skipped: boolean) => {
    if (sending || !host.canAct()) return;
    const v = values();
    if (!skipped && !canContinue(card, v)) return;
    sending = true;
    const keyboardHere = el.contains(document.activeElement);
    const pressed = skipped ? skip : cont;
    const controls = Array.from(el.querySelectorAll<HTMLInputElement | HTMLButtonElement | HTMLTextAreaElement>("button, input, textarea"));
    controls.forEach((c) => (c.disabled = true));
    const error = el.querySelector<HTMLElement>(".card-error")!;
    error.hidden = true;
    const answers = skipped ? skipAnswers(card) : continueAnswers(card, v);
    // What was sent, while the core takes it; the buttons come back if it refuses.
    const actions = el.querySelector<HTMLElement>(".card-actions")!;
    const sent = document.createElement("p");
    sent.className = "sent-line";
    sent.setAttribute("role", "status");
    sent.innerHTML = html`<strong>${skipped ? "Skipped" : "Answer sent"}</strong> <span class="busy-dots">Continuing</span>`.text;
    actions.hidden = true;
    actions.after(sent);
    try {
      await host.answer(id, answers);
      el.innerHTML = answeredMarkup(card, answers).text;
      host.markQuestion(skipped ? "Question skipped" : "Question answered");
      if (keyboardHere) focusPrompt();
    } catch {
      sending = false;
      sent.remove();
      actions.hidden = false;
      controls.forEach((c) => (c.disabled = false));
      refresh();
      error.textContent = skipped ? "Couldn’t skip the question." : "Couldn’t send your answer.";
      error.hidden = false;
      if (keyboardHere) pressed.focus();
    }
  };
  cont.addEventListener("click", () => void send(false));
  skip.addEventListener("click", () => void send(true));
  refresh();
  return { el, pending: true };
}

function answeredMarkup(card: ReturnType<typeof validateCard> & object, answers: CardAnswers): SafeHtml {
  const byId = new Map(answers.answers.map((a) => [a.id, a]));
  return html`<div class="eyebrow">Question</div>
    <dl class="q-answers">${answerable(card).map((c) => {
      const a = byId.get(c.id);
      const shown = answers.skipped_all || !a || a.skipped || !a.value?.trim() ? "Skipped" : a.value;
      return html`<dt>${c.header ? html`<span class="q-header">${c.header}</span> ` : ""}${c.label}</dt><dd>${shown}</dd>`;
    })}</dl>
    <p class="settled-line">${raw(icon("check"))}<strong>${answers.skipped_all ? "Skipped" : "Answered"}</strong> in this chat.</p>`;
}

export function webResearchOffer(on: boolean, turnOn: () => Promise<void>): HTMLElement {
  const el = document.createElement("div");
  el.className = "card research-card";
  const draw = (isOn: boolean) => {
    el.innerHTML = isOn
      ? html`<div class="eyebrow">Web research is on</div><p>${raw(icon("check"))} Ask again, and Quenmoor can search the web from the next reply.</p>`.text
      : html`<div class="eyebrow">Web research is off</div><h3>Turn on web research?</h3>
        <p>Quenmoor can search the web and read public web pages for your chats. Your search queries and the address of each page it reads go to Firecrawl, a web search service in the United States, through Quenmoor’s servers. Numbers shaped like TFNs, ABNs, card or account numbers are masked first in search queries, and in a page address after its “?”. You can turn it off any time in Settings, under Connections.</p>
        <div class="card-actions"><button type="button" class="button primary">Turn on web research</button></div>`.text;
    el.querySelector("button")?.addEventListener("click", async () => {
      await turnOn();
      draw(true);
    });
  };
  draw(on);
  return el;
}
