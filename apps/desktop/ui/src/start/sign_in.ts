// The sign-in screen: the address, then the e-mailed code drawn as boxes
// that submit at the last digit, or the step that offers to read a saved
// sign-in again. The shell stays inert behind it until a sign-in succeeds.
import { account, readAccount } from "../app/account";
import { invoke } from "../app/core";
import { offer } from "../app/navigation";
import { codeSentText, EXAMPLE_ADDRESS, PRIVACY_URL, readAccountError, signInErrorText, validAddress } from "../lib/account_text";
import { html, type SafeHtml } from "../lib/html";
import { closeDialog } from "../ui/dialog";

type Step = "email" | "code" | "load";

const form = {
  step: "email" as Step,
  email: "",
  digits: 6,
  busy: false,
  error: "",
  info: "",
  // After code_expired or new_code_needed the code field is off.
  needsNewCode: false,
  code: "",
};

let done: (() => void) | null = null;

export function signInShown(): boolean {
  return !!document.getElementById("signIn");
}

export function signInScreen(step: "email" | "load", info = ""): Promise<void> {
  if (document.getElementById("modal")) closeDialog();
  const shell = document.getElementById("shell");
  shell?.classList.add("signed-out");
  shell?.setAttribute("inert", "");
  Object.assign(form, { step, busy: false, error: step === "load" ? "Your sign-in didn't load." : "", info, needsNewCode: false, code: "" });
  let screen = document.getElementById("signIn");
  if (!screen) {
    screen = document.createElement("section");
    screen.id = "signIn";
    screen.className = "sign-in";
    screen.setAttribute("aria-label", "Sign in to Quenmoor");
    document.body.appendChild(screen);
    screen.addEventListener("submit", (e) => {
      e.preventDefault();
      void submit();
    });
    screen.addEventListener("click", (e) => {
      const b = (e.target as HTMLElement).closest<HTMLElement>("[data-sign-in]");
      if (!b) return;
      e.preventDefault();
      // One request at a time: a second click while one is under way would
      // mail another code and spend the service's allowance.
      if (b.dataset.signIn === "resend") {
        if (!form.busy) void resend();
      }
      else if (b.dataset.signIn === "other") {
        Object.assign(form, { step: "email", error: "", info: "", code: "", needsNewCode: false });
        draw();
      }
    });
    screen.addEventListener("input", (e) => {
      const input = e.target as HTMLInputElement;
      if (input.id === "signInEmail") form.email = input.value;
      if (input.id !== "signInCode") return;
      form.code = input.value.replace(/\D/g, "").slice(0, form.digits);
      input.value = form.code;
      drawBoxes();
      if (form.code.length === form.digits && !form.busy) void submit();
    });
  }
  draw();
  return new Promise((resolve) => {
    done = resolve;
  });
}

function close(): void {
  document.getElementById("signIn")?.remove();
  const shell = document.getElementById("shell");
  shell?.classList.remove("signed-out");
  shell?.removeAttribute("inert");
  const finish = done;
  done = null;
  finish?.();
}

function stepMarkup(): SafeHtml {
  const error = form.error ? html`<p class="sign-in-error" role="alert">${form.error}</p>` : html``;
  const info = form.info ? html`<p class="sign-in-info" role="status">${form.info}</p>` : html``;
  if (form.step === "load")
    return html`<h1>Quenmoor couldn't read your sign-in</h1>
      <p class="lede">Your chats stay locked until it can. If your computer asked to let Quenmoor use its saved sign-in, allow it, then try again.</p>
      ${error}<form><button type="submit" class="button primary wide" ${form.busy ? "disabled" : ""}>${form.busy ? "Trying again…" : "Retry"}</button></form>`;
  if (form.step === "email")
    return html`<h1>Sign in to Quenmoor</h1>
      <p class="lede">Enter your email and we'll send you a code. New to Quenmoor? The same code sets up your account.</p>
      ${info}<form novalidate><label class="field"><span>Email</span>
        <input id="signInEmail" type="email" autocomplete="email" placeholder="${EXAMPLE_ADDRESS}" value="${form.email}" ${form.busy ? "disabled" : ""} /></label>
        ${error}<button type="submit" class="button primary wide" ${form.busy ? "disabled" : ""}>${form.busy ? "Sending your code…" : "Continue"}</button></form>`;
  const boxes = Array.from({ length: form.digits }, () => html`<span class="code-box"></span>`);
  const main = form.needsNewCode ? (form.busy ? "Sending…" : "Send a new code") : form.busy ? "Checking…" : "Sign in";
  return html`<h1>Check your email</h1>
    <p class="lede">${codeSentText(form.digits, form.email)}</p>
    ${info}<form novalidate><label class="field"><span>Code</span>
      <span class="code-boxes" style="--digits: ${String(form.digits)}">${boxes}
        <input id="signInCode" inputmode="numeric" autocomplete="one-time-code" maxlength="${String(form.digits)}" value="${form.code}" ${form.needsNewCode || form.busy ? "disabled" : ""} /></span></label>
      ${error}<button type="submit" class="button primary wide" ${form.busy ? "disabled" : ""}>${main}</button>
      <p class="sign-in-links"><a href="#" data-sign-in="resend" ${form.busy ? html`aria-disabled="true"` : html``}>Send a new code</a><a href="#" data-sign-in="other">Use a different email</a></p></form>`;
}

function draw(): void {
  const screen = document.getElementById("signIn");
  if (!screen) return;
  screen.innerHTML = html`<div class="sign-in-card">
    <div class="sign-in-brand"><span class="mark" aria-hidden="true">Q</span><span class="brand-name">Quenmoor</span></div>
    <p class="tagline">Your chat, Your Docs. Your data</p>
    ${stepMarkup()}
    <p class="sign-in-note">Your chats and files stay on this computer. Quenmoor's servers keep only your email and how much you use. <a href="${PRIVACY_URL}" target="_blank" rel="noopener">Privacy</a></p>
  </div>`.text;
  drawBoxes();
  const focus = screen.querySelector<HTMLInputElement>("#signInEmail:not([disabled]), #signInCode:not([disabled])") ?? screen.querySelector<HTMLElement>("button[type=submit]");
  focus?.focus();
}

function drawBoxes(): void {
  const boxes = document.querySelectorAll<HTMLElement>("#signIn .code-box");
  boxes.forEach((b, i) => {
    b.textContent = form.code[i] ?? "";
    b.classList.toggle("next", i === form.code.length);
  });
}

async function submit(): Promise<void> {
  if (form.busy) return;
  if (form.step === "load") return retry();
  if (form.step === "email") return sendCode();
  if (form.needsNewCode) return resend();
  if (!new RegExp(`^\\d{${form.digits}}$`).test(form.code)) {
    form.error = `Enter the ${form.digits}-digit code from the email.`;
    draw();
    return;
  }
  form.busy = true;
  form.error = "";
  draw();
  try {
    const session = await invoke<{ sub?: unknown }>("account_submit_code", { code: form.code });
    const sub = typeof session?.sub === "string" ? session.sub : "";
    if (account.startSub && sub !== account.startSub) {
      location.reload();
      return;
    }
    account.startSub = sub;
    account.signedIn = true;
    close();
    void readAccount();
  } catch (e) {
    const err = readAccountError(e);
    form.busy = false;
    form.error = signInErrorText(err);
    form.code = "";
    form.needsNewCode = err.code === "code_expired" || err.code === "new_code_needed";
    draw();
  }
}

async function sendCode(): Promise<void> {
  const address = form.email.trim();
  if (!validAddress(address)) {
    form.error = `Enter your email address, like ${EXAMPLE_ADDRESS}.`;
    draw();
    return;
  }
  await askForCode("account_start_sign_in", { email: address }, address, () => "");
}

function resend(): Promise<void> {
  return askForCode("account_resend_code", undefined, form.email, (email) => `We sent a new code to ${email}.`);
}

// Asks for a code to be emailed and moves to the code step with the address
// and length the answer names.
async function askForCode(command: string, args: Record<string, unknown> | undefined, fallback: string, info: (email: string) => string): Promise<void> {
  form.busy = true;
  form.error = "";
  draw();
  try {
    const sent = await invoke<{ email?: unknown; digits?: unknown }>(command, args);
    const email = typeof sent?.email === "string" ? sent.email : fallback;
    Object.assign(form, { step: "code", email, digits: typeof sent?.digits === "number" ? sent.digits : 6, info: info(email), code: "", needsNewCode: false });
  } catch (e) {
    form.error = signInErrorText(readAccountError(e));
  }
  form.busy = false;
  draw();
}

async function retry(): Promise<void> {
  form.busy = true;
  draw();
  try {
    const session = await invoke<{ signed_in?: unknown; sub?: unknown }>("account_session");
    if (session?.signed_in === true) {
      account.signedIn = true;
      account.startSub = typeof session.sub === "string" ? session.sub : null;
      close();
      void readAccount();
      return;
    }
    Object.assign(form, { step: "email", error: "", busy: false });
  } catch {
    form.busy = false;
  }
  draw();
}

offer({ showSignIn: (info?: string) => signInScreen("email", info ?? "") });
