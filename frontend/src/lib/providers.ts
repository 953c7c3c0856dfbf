// The four agent providers, in the order the interface lists them.
import { providerLogos, type Logo } from "./logos";
import type { ProviderId } from "./records";

export type Stage = "beta" | "experimental";

export interface Provider {
  id: ProviderId;
  label: string;
  logo: Logo;
  /** The logo is dark on transparent and is drawn inverted in dark mode. */
  invertInDark: boolean;
  stage: Stage | null;
}

export const providerTable: readonly Provider[] = [
  { id: "openrouter", label: "OpenRouter", logo: providerLogos.openrouter, invertInDark: false, stage: null },
  { id: "claude-code", label: "Claude Code", logo: providerLogos["claude-code"], invertInDark: false, stage: null },
  { id: "cursor", label: "Cursor", logo: providerLogos.cursor, invertInDark: true, stage: "experimental" },
  { id: "opencode", label: "Opencode", logo: providerLogos.opencode, invertInDark: true, stage: null },
];

export function providerById(id: string): Provider | undefined {
  return providerTable.find((p) => p.id === id);
}

export function experimentalWarning(label: string): string {
  return `${label} runs its own shell and file tools directly on your machine, outside Korvane's sandbox and approval prompts. Korvane's own tools are still gated.`;
}
