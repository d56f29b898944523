// Until the full interface lands, the page proves the bridge: it asks the core
// for its security facts and says what it heard.
import { bridge } from "./bridge";
import "./style.css";

interface SecurityStatus {
  detail: string;
}

function escapeHtml(text: string): string {
  return text
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;")
    .replace(/'/g, "&#39;");
}

async function boot(): Promise<void> {
  const app = document.getElementById("app");
  if (!app) return;
  app.innerHTML = `<main class="shell"><h1>Quenmoor</h1><p id="status">Connecting…</p></main>`;
  const status = document.getElementById("status")!;
  try {
    const facts = await bridge().invoke<SecurityStatus>("security_status");
    status.textContent = "";
    status.insertAdjacentHTML("beforeend", `Connected. ${escapeHtml(facts.detail)}.`);
    document.body.dataset.bridge = "ready";
  } catch (e) {
    status.textContent = `Something went wrong: ${String(e)}`;
    document.body.dataset.bridge = "failed";
  }
}

void boot();
