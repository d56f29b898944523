// Saved tasks and their runs as the scheduler's commands answer them. The
// readers take what they can and leave out what they cannot read.
import { readSchedule, type Schedule } from "../lib/schedule";

export interface TaskRun {
  run_id: string;
  status: string;
  origin: string;
  started_at: string | null;
  scheduled_for: string | null;
  reason: string | null;
  session_id: string | null;
  project_id: string | null;
}

export interface Task {
  task_id: string;
  kind: "prompt" | "dashboard_refresh";
  name: string;
  prompt: string;
  schedule: Schedule | null;
  enabled: boolean;
  shared: boolean;
  project_id: string;
  project_root: string;
  project_title: string;
  dashboard: string | null;
  next_run: string | null;
  last_run: TaskRun | null;
}

// Past these the answer is not one the scheduler gives.
export const MAX_TASKS = 1000;
export const MAX_RUNS = 200;
const MAX_TEXT = 20000;

const text = (v: unknown, max = MAX_TEXT): string => (typeof v === "string" ? v.slice(0, max) : "");
const maybe = (v: unknown): string | null => (typeof v === "string" && v !== "" ? v.slice(0, MAX_TEXT) : null);

export function readRun(v: unknown): TaskRun | null {
  if (!v || typeof v !== "object") return null;
  const r = v as Record<string, unknown>;
  if (typeof r.run_id !== "string" || typeof r.status !== "string") return null;
  return {
    run_id: r.run_id,
    status: text(r.status, 40),
    origin: text(r.origin, 40),
    started_at: maybe(r.started_at),
    scheduled_for: maybe(r.scheduled_for),
    reason: maybe(r.reason),
    session_id: maybe(r.session_id),
    project_id: maybe(r.project_id),
  };
}

export function readTask(v: unknown): Task | null {
  if (!v || typeof v !== "object") return null;
  const t = v as Record<string, unknown>;
  if (typeof t.task_id !== "string" || !t.task_id || typeof t.project_id !== "string") return null;
  return {
    task_id: t.task_id,
    kind: t.kind === "dashboard_refresh" ? "dashboard_refresh" : "prompt",
    name: text(t.name, 200),
    prompt: text(t.prompt),
    schedule: readSchedule(t.schedule),
    enabled: t.enabled === true,
    shared: t.shared === true,
    project_id: t.project_id,
    project_root: text(t.project_root),
    project_title: text(t.project_title, 200),
    dashboard: maybe(t.dashboard),
    next_run: maybe(t.next_run),
    last_run: readRun(t.last_run),
  };
}

export function readTasks(v: unknown): Task[] {
  if (!Array.isArray(v)) return [];
  return v.slice(0, MAX_TASKS).map(readTask).filter((t): t is Task => t !== null);
}

export function readRuns(v: unknown): TaskRun[] {
  if (!Array.isArray(v)) return [];
  return v.slice(0, MAX_RUNS).map(readRun).filter((r): r is TaskRun => r !== null);
}

// A project's own tasks (prompt and dashboard refresh), and the prompt
// tasks other projects share.
export function tasksOf(tasks: Task[], projectId: string): { own: Task[]; shared: Task[] } {
  return {
    own: tasks.filter((t) => t.project_id === projectId),
    shared: tasks.filter((t) => t.kind === "prompt" && t.shared && t.project_id !== projectId),
  };
}

// The tasks a chat in the project may run: its own prompt tasks and shared ones.
export function runnableTasks(tasks: Task[], projectId: string): Task[] {
  const { own, shared } = tasksOf(tasks, projectId);
  return [...own.filter((t) => t.kind === "prompt"), ...shared];
}
