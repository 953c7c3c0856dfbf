// What the two planning tools' cards are drawn from: the tool call's input, read leniently,
// since it is whatever the model wrote.
import { BoxIcon, ClockIcon, CogIcon, DatabaseIcon, GlobeIcon, ServerIcon, type LucideIcon } from "lucide-react";

export const PROVIDERS_TOOL = "proposeProviders";
export const PLAN_TOOL = "proposePlan";

export function isCardTool(toolName: string): boolean {
  return toolName === PROVIDERS_TOOL || toolName === PLAN_TOOL;
}

type Data = Record<string, unknown>;

const isObject = (v: unknown): v is Data => typeof v === "object" && v !== null && !Array.isArray(v);

/**
 * A card's data from its step's input: text is parsed as JSON, and an object's `args` member
 * takes its place, as often as it appears. Anything but an object in the end means no card.
 */
export function cardData(input: unknown): Data | null {
  let value = input;
  if (typeof value === "string") {
    try {
      value = JSON.parse(value);
    } catch {
      return null;
    }
  }
  while (isObject(value) && "args" in value) value = value.args;
  return isObject(value) ? value : null;
}

const text = (v: unknown): string | undefined => (typeof v === "string" && v.trim() !== "" ? v : undefined);

export interface ServiceRow {
  name: string;
  path?: string;
  kind?: string;
  provider?: string;
  stack: string[];
  warning?: string;
  runs?: string;
  why?: string;
  alternatives: string[];
}

export interface ProvidersData {
  intro?: string;
  services: ServiceRow[];
}

export interface PlanStep {
  title: string;
  service?: string;
  impact?: string;
  detail?: string;
}

export interface PlanData {
  summary?: string;
  steps: PlanStep[];
}

/** Stack pieces: a list as it is, or a text split at "·", ",", "|" and " / ". */
export function stackChips(stack: unknown): string[] {
  const pieces = Array.isArray(stack)
    ? stack.filter((s): s is string => typeof s === "string")
    : typeof stack === "string"
      ? stack.split(/·|,|\||\s\/\s/)
      : [];
  return pieces.map((s) => s.trim()).filter((s) => s !== "");
}

/** Alternatives may be names, or objects naming a provider. */
function alternatives(v: unknown): string[] {
  if (!Array.isArray(v)) return typeof v === "string" ? stackChips(v) : [];
  return v
    .map((a) => (typeof a === "string" ? a : isObject(a) ? (text(a.provider) ?? text(a.name)) : undefined))
    .filter((a): a is string => a !== undefined && a.trim() !== "")
    .map((a) => a.trim());
}

/** The providers card's data, or null when there is no service to show. */
export function providersData(input: unknown): ProvidersData | null {
  const data = cardData(input);
  if (!data || !Array.isArray(data.services)) return null;
  const services = data.services.filter(isObject).map(
    (s): ServiceRow => ({
      name: text(s.name) ?? "Service",
      path: text(s.path),
      kind: text(s.kind),
      provider: text(s.provider),
      stack: stackChips(s.stack),
      warning: text(s.warning),
      runs: text(s.runs),
      why: text(s.why),
      alternatives: alternatives(s.alternatives),
    }),
  );
  if (services.length === 0) return null;
  return { intro: text(data.intro), services };
}

/** The plan card's data, or null when there is no step to show. */
export function planData(input: unknown): PlanData | null {
  const data = cardData(input);
  if (!data || !Array.isArray(data.steps)) return null;
  const steps = data.steps.filter(isObject).map(
    (s): PlanStep => ({
      title: text(s.title) ?? "Step",
      service: text(s.service),
      impact: text(s.impact),
      detail: text(s.detail),
    }),
  );
  if (steps.length === 0) return null;
  return { summary: text(data.summary), steps };
}

export interface Kind {
  label: string;
  icon: LucideIcon;
}

const kinds: Record<string, Kind> = {
  frontend: { label: "Frontend", icon: GlobeIcon },
  api: { label: "API", icon: ServerIcon },
  worker: { label: "Worker", icon: CogIcon },
  cron: { label: "Scheduled job", icon: ClockIcon },
  database: { label: "Database", icon: DatabaseIcon },
  app: { label: "App", icon: BoxIcon },
};

/** A missing or unknown kind counts as "app". */
export function kindOf(kind: string | undefined): Kind {
  return (kind !== undefined && Object.hasOwn(kinds, kind) ? kinds[kind] : undefined) ?? kinds.app;
}

export interface Impact {
  label: string;
  variant: "ok" | "warn" | "err";
}

const impacts: Record<string, Impact> = {
  safe: { label: "Safe", variant: "ok" },
  caution: { label: "Changes things", variant: "warn" },
  destructive: { label: "Hard to undo", variant: "err" },
};

/** A missing or unknown impact counts as "caution". */
export function impactOf(impact: string | undefined): Impact {
  return (impact !== undefined && Object.hasOwn(impacts, impact) ? impacts[impact] : undefined) ?? impacts.caution;
}

/** A path worth showing: present and not the project's root. */
export function shownPath(path: string | undefined): string | undefined {
  return path !== undefined && path.trim() !== "." ? path : undefined;
}

/** Distinct providers in order of first appearance. */
export function distinctProviders(services: readonly ServiceRow[]): string[] {
  const seen = new Set<string>();
  const out: string[] = [];
  for (const s of services) {
    if (!s.provider) continue;
    const key = s.provider.toLowerCase();
    if (seen.has(key)) continue;
    seen.add(key);
    out.push(s.provider);
  }
  return out;
}
