import type { Provider } from "@/lib/providers";
import type { HarnessId } from "@/lib/records";
import { Label } from "@/components/ui/label";
import { ModelPicker } from "./model-picker";
import { ProviderRow } from "./provider-row";
import { useHarness } from "./use-harness";

const installHints: Record<HarnessId, { command: string; middle: string; signIn: string }> = {
  "claude-code": { command: "claude", middle: " CLI and sign in with ", signIn: "claude /login" },
  cursor: { command: "cursor-agent", middle: " CLI and sign in with ", signIn: "cursor-agent login" },
  opencode: { command: "opencode", middle: " CLI and add a provider with ", signIn: "opencode auth login" },
};

export const DEFAULT_AGENT_MODEL = "Default (CLI's own)";

function statusText(label: string, installed: boolean | undefined): string {
  if (installed === undefined) return `Checking for the ${label} CLI…`;
  return installed ? "Detected · uses your own subscription." : `Not found — the ${label} CLI is not on PATH.`;
}

export function HarnessRow({
  provider,
  selected,
  expanded,
  onSelect,
  onToggle,
}: {
  provider: Provider & { id: HarnessId };
  selected: boolean;
  expanded: boolean;
  onSelect(): void;
  onToggle(): void;
}) {
  const { status, installed, models, loadingModels, model, chooseModel } = useHarness(provider.id, expanded);
  const hint = installHints[provider.id];
  const pickerId = `${provider.id}-model`;

  return (
    <ProviderRow
      provider={provider}
      available={installed}
      version={status?.version}
      status={statusText(provider.label, status?.installed)}
      tone={installed ? "ok" : "muted"}
      selected={selected}
      onSelect={onSelect}
      onToggle={onToggle}
    >
      {installed ? (
        <div className="space-y-2">
          <Label htmlFor={pickerId}>Model</Label>
          <ModelPicker
            id={pickerId}
            models={models}
            value={model}
            onChange={(id) => void chooseModel(id)}
            placeholder={DEFAULT_AGENT_MODEL}
            defaultEntry={DEFAULT_AGENT_MODEL}
            loading={loadingModels && models.length === 0}
          />
        </div>
      ) : (
        <p className="text-muted-foreground text-meta" data-testid="install-hint">
          Install the <code className="text-foreground bg-muted rounded px-1 py-0.5 font-mono text-[0.95em]">{hint.command}</code>
          {hint.middle}
          <code className="text-foreground bg-muted rounded px-1 py-0.5 font-mono text-[0.95em]">{hint.signIn}</code> to pick a
          model.
        </p>
      )}
    </ProviderRow>
  );
}
