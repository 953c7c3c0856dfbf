import * as React from "react";
import { EyeIcon, EyeOffIcon, Loader2Icon } from "lucide-react";
import { Button } from "@/components/ui/button";
import { Input } from "@/components/ui/input";
import { Label } from "@/components/ui/label";
import type { Provider } from "@/lib/providers";
import { cn } from "@/lib/utils";
import { KEY_PREFIX, maskKey } from "./api-key";
import { ModelPicker } from "./model-picker";
import { ProviderRow } from "./provider-row";
import { useOpenRouterKey, useOpenRouterModels } from "./use-openrouter";

export function OpenRouterRow({
  provider,
  selected,
  expanded,
  onSelect,
  onToggle,
}: {
  provider: Provider;
  selected: boolean;
  expanded: boolean;
  onSelect(): void;
  onToggle(): void;
}) {
  const { key, setKey, model, setModel, saved, busy, save, remove } = useOpenRouterKey();
  const { models, loading } = useOpenRouterModels(expanded);
  const [revealed, setRevealed] = React.useState(false);
  // Saving or removing hides the key again.
  React.useEffect(() => setRevealed(false), [saved]);

  const eye = (
    <Button
      type="button"
      variant="ghost"
      size="icon-xs"
      aria-label={revealed ? "Hide API key" : "Show API key"}
      onClick={() => setRevealed((r) => !r)}
      className="text-muted-foreground"
    >
      {revealed ? <EyeOffIcon /> : <EyeIcon />}
    </Button>
  );

  return (
    <ProviderRow
      provider={provider}
      available={saved}
      status={saved ? "Connected · API key saved." : "Not connected — add an API key below."}
      tone={saved ? "ok" : "muted"}
      selected={selected}
      onSelect={onSelect}
      onToggle={onToggle}
    >
      <div className="space-y-4">
        <div className="space-y-2">
          <Label htmlFor={saved ? undefined : "apiKey"}>API key</Label>
          {saved ? (
            <div
              className="bg-muted/50 flex h-9 items-center gap-2 rounded-md border pr-1.5 pl-3"
              data-testid="api-key-saved"
            >
              <span className={cn("min-w-0 flex-1 font-mono text-sm", revealed ? "break-all" : "truncate")}>
                {revealed ? key : maskKey(key)}
              </span>
              {eye}
            </div>
          ) : (
            <div className="relative">
              {/* The key stays masked while typed too; the eye shows it on request. */}
              <Input
                id="apiKey"
                type={revealed ? "text" : "password"}
                autoComplete="off"
                spellCheck={false}
                placeholder={`${KEY_PREFIX}...`}
                value={key}
                onChange={(e) => setKey(e.target.value)}
                onKeyDown={(e) => {
                  if (e.key === "Enter") {
                    e.preventDefault();
                    void save();
                  }
                }}
                className="pr-10 font-mono"
              />
              <div className="absolute inset-y-0 right-1.5 flex items-center">{eye}</div>
            </div>
          )}
        </div>
        <div className="space-y-2">
          <Label htmlFor="openrouter-model">Model</Label>
          <ModelPicker
            id="openrouter-model"
            models={models}
            value={model}
            onChange={setModel}
            placeholder="Select a model…"
            logos
            loading={loading && models.length === 0}
          />
        </div>
        <div className="flex gap-2">
          <Button onClick={() => void save()} disabled={busy}>
            {busy && <Loader2Icon className="animate-spin" />}
            {busy ? "Saving..." : "Save"}
          </Button>
          <Button variant="outline" onClick={() => void remove()} disabled={busy || !saved}>
            Remove
          </Button>
        </div>
      </div>
    </ProviderRow>
  );
}
