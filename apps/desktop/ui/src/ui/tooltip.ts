// Tooltips from data-tip: on hover, or on keyboard focus when focus shows.
let timer: ReturnType<typeof setTimeout> | null = null;
let lastHidden = 0;
let owner: HTMLElement | null = null;

function tip(): HTMLElement {
  return document.getElementById("tooltip")!;
}

function hide(): void {
  if (timer !== null) clearTimeout(timer);
  timer = null;
  if (owner) lastHidden = Date.now();
  owner = null;
  tip().hidden = true;
}

function show(el: HTMLElement): void {
  const t = tip();
  owner = el;
  t.textContent = el.dataset.tip ?? "";
  t.hidden = false;
  const r = el.getBoundingClientRect();
  const w = t.offsetWidth;
  const h = t.offsetHeight;
  let left = r.left + r.width / 2 - w / 2;
  left = Math.min(Math.max(8, left), window.innerWidth - w - 8);
  let top = r.bottom + 6;
  if (top + h > window.innerHeight - 8) top = r.top - h - 6;
  t.style.left = `${left}px`;
  t.style.top = `${top}px`;
  t.style.setProperty("--tip-x", `${r.left + r.width / 2 - left}px`);
}

function schedule(el: HTMLElement): void {
  if (timer !== null) clearTimeout(timer);
  const soon = Date.now() - lastHidden < 400;
  timer = setTimeout(() => show(el), soon ? 0 : 90);
}

export function bindTooltips(): void {
  document.addEventListener("pointerover", (e) => {
    const el = (e.target as HTMLElement).closest<HTMLElement>("[data-tip]");
    if (el && el !== owner) schedule(el);
  });
  document.addEventListener("pointerout", (e) => {
    const from = (e.target as HTMLElement).closest<HTMLElement>("[data-tip]");
    const to = (e.relatedTarget as HTMLElement | null)?.closest?.("[data-tip]");
    if (from && from !== to) hide();
  });
  document.addEventListener("focusin", (e) => {
    const el = (e.target as HTMLElement).closest<HTMLElement>("[data-tip]");
    if (el && el.matches(":focus-visible")) schedule(el);
  });
  document.addEventListener("focusout", hide);
  document.addEventListener("pointerdown", hide, true);
  document.addEventListener("keydown", (e) => {
    if (e.key === "Escape") hide();
  });
  window.addEventListener("blur", hide);
  window.addEventListener("resize", hide);
}
