// The schedule fields a task's form and a dashboard's refresh share: a
// repeat choice and only the inputs that choice needs.
import { html, raw, type SafeHtml } from "../lib/html";
import { DAYS, clampInt, type Day, type Schedule, type ScheduleKind } from "../lib/schedule";

const KIND_LABELS: [ScheduleKind, string][] = [
  ["hourly", "Every hour"],
  ["daily", "Every day"],
  ["weekdays", "Weekdays"],
  ["weekly", "Every week"],
  ["monthly", "Every month"],
];

// `noRepeat` names the choice of no schedule ("Manual", "Off"); null leaves it out.
export function scheduleFieldsMarkup(s: Schedule | null, noRepeat: string | null, idPrefix = "sched"): SafeHtml {
  const kind = s?.kind ?? (noRepeat !== null ? "" : "daily");
  const time = s && "time" in s ? s.time : "07:00";
  const minute = s?.kind === "hourly" ? s.minute : 0;
  const day = s?.kind === "monthly" ? s.day : 1;
  const days: Day[] = s?.kind === "weekly" ? s.days : ["Mon"];
  const opt = (value: string, label: string) => html`<option value="${value}" ${kind === value ? raw("selected") : ""}>${label}</option>`;
  return html`<div class="schedule-fields">
    <label class="field"><span class="field-label">Repeat</span><select data-sched="kind" id="${idPrefix}-kind">${noRepeat !== null ? opt("", noRepeat) : ""}${KIND_LABELS.map(([k, l]) => opt(k, l))}</select></label>
    <label class="field" data-for="time"><span class="field-label">At</span><input type="time" data-sched="time" required value="${time}" /></label>
    <label class="field" data-for="minute"><span class="field-label">Minutes past</span><input type="number" data-sched="minute" min="0" max="59" value="${String(minute)}" /></label>
    <label class="field" data-for="day"><span class="field-label">Day of month</span><input type="number" data-sched="day" min="1" max="31" value="${String(day)}" /></label>
    <fieldset class="day-boxes" data-for="days"><legend>Days</legend>${DAYS.map((d) => html`<label><input type="checkbox" data-sched-day="${d}" ${days.includes(d) ? raw("checked") : ""} />${d}</label>`)}</fieldset>
  </div>`;
}

function kindOf(root: ParentNode): ScheduleKind | "" {
  const v = root.querySelector<HTMLSelectElement>('[data-sched="kind"]')?.value ?? "";
  return (["hourly", "daily", "weekdays", "weekly", "monthly"] as string[]).includes(v) ? (v as ScheduleKind) : "";
}

// Shows only the inputs of the chosen kind.
export function showScheduleInputs(root: ParentNode): void {
  const kind = kindOf(root);
  const shown: Record<string, boolean> = {
    time: kind !== "" && kind !== "hourly",
    minute: kind === "hourly",
    day: kind === "monthly",
    days: kind === "weekly",
  };
  root.querySelectorAll<HTMLElement>(".schedule-fields [data-for]").forEach((el) => (el.hidden = !shown[el.dataset.for!]));
}

export function readScheduleFields(root: ParentNode): Schedule | null {
  const kind = kindOf(root);
  if (!kind) return null;
  const value = (k: string) => root.querySelector<HTMLInputElement>(`[data-sched="${k}"]`)?.value ?? "";
  const time = /^\d\d:\d\d$/.test(value("time")) ? value("time") : "07:00";
  switch (kind) {
    case "hourly":
      return { kind, minute: clampInt(value("minute"), 0, 59, 0) };
    case "weekly":
      return { kind, time, days: DAYS.filter((d) => root.querySelector<HTMLInputElement>(`[data-sched-day="${d}"]`)?.checked) };
    case "monthly":
      return { kind, time, day: clampInt(value("day"), 1, 31, 1) };
    default:
      return { kind, time };
  }
}

// Keeps the inputs in step with the repeat choice; `changed` hears of it.
export function bindScheduleFields(root: HTMLElement, changed: () => void = () => {}): void {
  showScheduleInputs(root);
  root.querySelector('[data-sched="kind"]')?.addEventListener("change", () => {
    showScheduleInputs(root);
    changed();
  });
}
